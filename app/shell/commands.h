// The page's commands: one table of the 23 names, their page arguments and their bodies, and the
// dispatcher that checks the arguments and runs each command as its own task.
//
// A command whose part is missing from the running set-up (a state object without the back-end
// client, a shell without a link opener or file dialog) answers kNotAvailable.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/async_mutex.h"
#include "async/runtime.h"
#include "engine/engine.h"
#include "page/diagnostics.h"
#include "result.h"

namespace rvpn::shell {

inline constexpr std::string_view kNotAvailable = "Эта функция пока недоступна в этой сборке";

// What the commands need of the GTK layer. Every function may be called from any thread; the
// GTK layer carries the work out on its main thread and does not wait for it.
class ShellControl {
 public:
  virtual ~ShellControl() = default;
  // Switches the start-at-login entry on or off; failures are ignored.
  virtual void set_autostart(bool on) = 0;
  // Unregisters the shortcut `old_text` and registers `new_text` (either may be empty); failures
  // are ignored.
  virtual void replace_hotkey(std::string old_text, std::string new_text) = 0;
  // Ends the event loop; the process then exits with `code`.
  virtual void exit_app(int code) = 0;
  // Hands a link to the desktop's default handler for its scheme and fails with the handler's
  // text. Called from command tasks with links already checked; a shell without a desktop has no
  // handler.
  virtual Result<void> open_link(const std::string& url) {
    (void)url;
    return Error{std::string(kNotAvailable)};
  }
  // Shows, unminimises and focuses the main window.
  virtual void show_window() {}
  // Opens the program file dialog and reports the chosen local path, or none when it was cancelled,
  // through `done` (at most once, from any thread). A shell without dialogs drops `done` unanswered,
  // which the caller sees as a dialog that never answered.
  virtual void pick_program(std::function<void(std::optional<std::string>)> done) { (void)done; }
};

// Everything a command task works with; shared by the dispatcher, the tray and the hotkey.
struct CommandEnv {
  std::shared_ptr<App> app;
  Runtime* runtime = nullptr;
  ShellControl* shell = nullptr;
  // Held from the copy of the settings to their save, so overlapping changes never undo each other.
  AsyncMutex settings_change;
  // What the diagnostics probe; tests put local servers in.
  DiagTargets diag_targets;
};

using CommandReply = std::function<void(Result<nlohmann::json>)>;

// Runs command `name` with the page's arguments `args` (a JSON object; keys the command does not
// take are ignored). Returns false, without calling `reply`, when no command has that exact name.
// A missing or mistyped argument is answered at once with an error; `update_info` is answered
// before returning; every other command runs as a task on the runtime and answers from there.
// `reply` is called exactly once, from the calling thread or a runtime thread.
bool dispatch_command(const std::shared_ptr<CommandEnv>& env, std::string_view name,
                      const nlohmann::json& args, CommandReply reply);

// The body of `get_state`: the snapshot with `rules_updated_at` added.
boost::asio::awaitable<nlohmann::json> state_with_rules_time(App& app);

// Seconds since 1970 of the rule sets' ".checked" marker in `data_dir`/rules; 0 when missing.
std::int64_t rules_updated_at(const std::filesystem::path& data_dir);

// The connection toggle of the tray and the hotkey: the `toggle` command, its answer dropped.
void spawn_toggle(const std::shared_ptr<CommandEnv>& env);

}  // namespace rvpn::shell
