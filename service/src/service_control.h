// The service program's modes: install and uninstall the systemd unit, run in the foreground
// (`console`), or run as the systemd service (no argument). Every outside effect (the unit folder, the
// systemctl calls, the readiness notifications, the run itself) is passed in, so tests can watch it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "service_run.h"

namespace rvpn {

inline constexpr std::string_view kServiceUnitName = "RorevORUService.service";
inline constexpr std::string_view kServiceDisplayName = "RorevORU Service";
inline constexpr std::string_view kServiceDescription =
    "Включает режим TUN в RorevORU без запроса прав при каждом подключении.";

// A failure of the entry with the chain of its causes, outermost first.
struct EntryError {
  std::string text;
  std::vector<std::string> causes;
};
using EntryResult = std::optional<EntryError>;  // none: success

// "Error: <text>", then, with causes, a blank line, "Caused by:" and each cause indented by four
// spaces (numbered when there are several); ends with a line break.
std::string format_entry_error(const EntryError& e);

// Runs a program (absolute path, arguments after it) and waits for it; an exit other than 0 is an error.
using CommandRunner = std::function<Result<void>(const std::vector<std::string>& argv)>;
Result<void> run_command(const std::vector<std::string>& argv);

struct ControlEnv {
  std::filesystem::path unit_dir = "/etc/systemd/system";
  std::string systemctl = "/usr/bin/systemctl";
  CommandRunner run = run_command;
  // The running program; empty means read it from /proc/self/exe.
  std::filesystem::path program;
};

// The program path as the first word of ExecStart: quoted by systemd's rules when it holds white
// space, a control character, a quote or a backslash; "%" is always escaped, "$" never (the path is
// not expanded).
std::string exec_start_word(std::string_view path);
// Why systemd cannot take `path` as a unit's program, as Russian text, or none. However it is quoted,
// systemd refuses a program path that holds a control character (DEL included), a quote or a
// backslash, and ignores a line that is not UTF-8.
std::optional<std::string> program_path_problem(std::string_view path);
std::string unit_file_text(const std::filesystem::path& program);

// Replaces any earlier installation, writes the unit, reloads systemd, enables and starts the service.
// A program path that systemd cannot take is refused before anything changes.
EntryResult install_service(const ControlEnv& env);
// Stops (result dropped), disables and removes the unit, then reloads systemd.
EntryResult uninstall_service(const ControlEnv& env);

// Sends one state line to systemd's notification socket ($NOTIFY_SOCKET).
using Notifier = std::function<void(std::string_view state)>;

struct EntryEnv {
  ControlEnv control;
  // Builds the run options (paths from STATE_DIRECTORY and the program folder, the socket in /run).
  std::function<ServiceOptions()> options = [] { return ServiceOptions{default_service_paths()}; };
  Notifier notify;  // default: sd_notify
  // True when systemd started the program as its service (a notification socket was given).
  std::function<bool()> under_systemd;
};

// The process entry: "install", "uninstall", "console" (exact, case-sensitive first argument; later
// arguments ignored) or the service mode for anything else. Prints a failure to `err`; returns the
// exit code.
int service_cli_main(const std::vector<std::string>& args, EntryEnv env, std::ostream& err);

// Runs the service in the foreground until SIGINT or SIGTERM. `on_ready` is called once the signals
// are caught (so a stop sent right after it is never lost), `on_stop` when one arrives.
EntryResult run_until_signalled(ServiceOptions options, const std::function<void()>& on_ready,
                                const std::function<void()>& on_stop);

}  // namespace rvpn
