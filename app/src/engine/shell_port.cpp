#include "engine/shell_port.h"

#include <memory>

#include "async/runtime.h"

namespace rvpn {

boost::asio::awaitable<bool> apply_tray_view(ShellPort& shell, TrayView view) {
  namespace asio = boost::asio;
  auto init = [&shell](auto handler, TrayView v) {
    // The handler runs on the task's executor, never inline on the UI thread; a `done` that comes
    // after the runtime has stopped finds the handler already destroyed and does nothing.
    auto hand_off = std::make_shared<HandOff<bool>>(std::move(handler));
    shell.post_tray_update(std::move(v), [hand_off](bool found) { (*hand_off)(found); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      init, asio::use_awaitable, std::move(view));
}

}  // namespace rvpn
