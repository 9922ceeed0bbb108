// What the state object needs of the desktop shell: page events and the tray icon "main".
//
// The GTK shell implements this; tests use a recording implementation. Thread rules: `emit_event`
// may be called from any thread. `post_tray_update` is called from runtime tasks; the shell carries
// the change out on its UI thread and then calls `done` (from the UI thread). The UI thread must
// never block on runtime work that writes the connection status: a task applying a tray change
// holds the read lock of that status until `done` has run.
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/snapshot.h"

namespace rvpn {

class ShellPort {
 public:
  virtual ~ShellPort() = default;
  // Sends event `name` with `payload` to every web view; a failure is ignored.
  virtual void emit_event(std::string_view name, const nlohmann::json& payload) = 0;
  // Replaces the icon, tooltip and menu of the tray icon "main" on the UI thread, each part's failure
  // ignored, then calls done(true); done(false) when there is no tray icon "main".
  virtual void post_tray_update(TrayView view, std::function<void(bool)> done) = 0;
  // Shows a desktop notification; a failure is ignored. Any thread.
  virtual void notify(std::string_view title, std::string_view body) {
    (void)title;
    (void)body;
  }
};

// Shows the notification when `enabled` (the `notifications` setting) holds; else does nothing.
inline void notify_user(ShellPort* shell, bool enabled, std::string_view title, std::string_view body) {
  if (shell && enabled) shell->notify(title, body);
}

// Hands `view` to the UI thread and resumes the awaiting task, on its own executor, once the change
// has been applied. Gives whether a tray icon "main" was there.
boost::asio::awaitable<bool> apply_tray_view(ShellPort& shell, TrayView view);

}  // namespace rvpn
