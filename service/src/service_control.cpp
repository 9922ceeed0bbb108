/*
 * Carries out the service program's entry modes. It builds the systemd unit text from the running
 * program's path, installs or removes that unit through systemctl calls made by the runner passed
 * in, and runs the service in the foreground until SIGINT or SIGTERM. install_service checks the
 * path, clears any earlier unit through uninstall_service, writes the unit, then reloads, enables
 * and starts it. run_until_signalled blocks both signals, starts a runtime, and lets a polling
 * thread turn the first signal into the shutdown watch that ends serve. service_cli_main picks the
 * mode and prints any EntryError to the stream.
 */
#include "service_control.h"

#include <signal.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "async/runtime.h"
#include "child_process.h"
#include "data_files.h"
#include "text.h"

namespace rvpn {

namespace fs = std::filesystem;

namespace {

const std::string kControlError = "IO error in service control call";

// Every control failure prints as "Error: IO error in service control call", followed by one
// "Caused by:" line holding `cause`.
EntryError control_error(std::string cause) {
  return EntryError{kControlError, {std::move(cause)}};
}

// Joins argv with single spaces and no quoting, for messages only: {"/usr/bin/systemctl", "start",
// "x"} gives "/usr/bin/systemctl start x", and an empty vector gives "".
std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

bool is_control_byte(char c) {
  // The cast to unsigned keeps bytes of 0x80 and above out of the range; they would be negative as
  // a signed char.
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

// "\xNN" for a byte.
std::string hex_byte(char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(c);
  // The high nibble picks the first digit and the low nibble the second, so 0x1B gives "\x1B".
  return {'\\', 'x', kDigits[b >> 4], kDigits[b & 0x0F]};
}

// A path for a message: control characters and bytes that are not UTF-8 as "\xNN", the rest as it is.
std::string shown_path(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    // A length of 0 means no valid sequence starts at i. That byte alone is escaped and the scan
    // moves on by one byte, so the bytes after a broken sequence are still looked at.
    const std::size_t n = utf8_sequence_length(path, i);
    if (n == 0 || is_control_byte(path[i])) {
      out += hex_byte(path[i]);
      ++i;
    } else {
      out.append(path.substr(i, n));
      i += n;
    }
  }
  return out;
}

fs::path running_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Any error gives an empty path, which install_service treats as an unknown program.
  return ec ? fs::path() : self;
}

}  // namespace

std::string format_entry_error(const EntryError& e) {
  std::string out = "Error: " + e.text + "\n";
  if (!e.causes.empty()) {
    out += "\nCaused by:\n";
    for (std::size_t i = 0; i < e.causes.size(); ++i) {
      out += "    ";
      // Numbering starts at 0 and is used only with two or more causes: causes {a, b} print as "
      // 0: a" and "    1: b".
      if (e.causes.size() > 1) out += std::to_string(i) + ": ";
      out += e.causes[i] + "\n";
    }
  }
  return out;
}

Result<void> run_command(const std::vector<std::string>& argv) {
  // argv[0] is the program and the rest are its arguments, so an empty vector has nothing to
  // start.
  if (argv.empty()) return make_error("no program to run");
  Result<ChildProcess> child = ChildProcess::start(argv[0], {argv.begin() + 1, argv.end()});
  if (!child) return make_error(joined(argv) + ": " + child.error());
  ExitStatus st = child->reap();
  if (st.code == 0 && st.signal == 0) return {};
  // A non-zero signal is reported before the exit code is looked at.
  if (st.signal) return make_error(joined(argv) + ": ended by signal " + std::to_string(st.signal));
  return make_error(joined(argv) + ": exited with code " + std::to_string(st.code));
}

// systemd expands variables in the arguments of ExecStart, never in the program's path, so a "$" of
// the path stays as it is ("$$" would be two dollar signs there). Control characters are written as
// escapes inside quotes, so that no byte of the path can end the line.
std::string exec_start_word(std::string_view path) {
  // Quotes only when a byte could split or end the word. "/usr/bin/x" stays bare, while "/opt/my
  // app/x" is wrapped in quotes. Every "%" is doubled either way, so "/a%b" becomes "/a%%b".
  const bool quote = std::any_of(path.begin(), path.end(), [](char c) {
    return is_control_byte(c) || c == ' ' || c == '"' || c == '\'' || c == '\\';
  });
  std::string out;
  if (quote) out += '"';
  for (char c : path) {
    switch (c) {
      case '%':
        out += "%%";  // specifier prefix
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Any other control byte, DEL included, becomes \xNN. All remaining bytes, non-ASCII ones
        // included, are copied as they are.
        out += is_control_byte(c) ? hex_byte(c) : std::string(1, c);
    }
  }
  if (quote) out += '"';
  return out;
}

std::optional<std::string> program_path_problem(std::string_view path) {
  // UTF-8 is checked first, then bytes from the left, so the reason names only the first problem
  // found.
  if (!is_valid_utf8(path)) return "путь не в кодировке UTF-8";
  for (char c : path) {
    if (is_control_byte(c)) return "в пути управляющий знак " + hex_byte(c);
    if (c == '"' || c == '\'' || c == '\\') return std::string("в пути знак ") + c;
  }
  return std::nullopt;
}

std::string unit_file_text(const fs::path& program) {
  std::string out;
  out += "# " + std::string(kServiceDisplayName) + "\n";
  out += "[Unit]\n";
  out += "Description=" + std::string(kServiceDescription) + "\n";
  out += "\n[Service]\n";
  out += "Type=notify\n";
  // native() gives the path's bytes as they are; exec_start_word escapes them.
  out += "ExecStart=" + exec_start_word(program.native()) + "\n";
  // The data folder holds the control-API secret and the users' server credentials.
  out += "StateDirectory=RorevORU\n";
  // The 0700 folder mode and the 0077 umask keep the data folder and everything the service
  // creates there to the service's own user.
  out += "StateDirectoryMode=0700\n";
  out += "UMask=0077\n";
  out += "\n[Install]\n";
  out += "WantedBy=multi-user.target\n";
  return out;
}

EntryResult uninstall_service(const ControlEnv& env) {
  const fs::path unit = env.unit_dir / kServiceUnitName;
  std::error_code ec;
  // A missing unit is an error here (ENOENT when exists reported none); install_service ignores
  // that result.
  if (!fs::exists(unit, ec)) return control_error(os_error_text(ec ? ec.value() : ENOENT));
  const std::string name(kServiceUnitName);
  (void)env.run({env.systemctl, "stop", name});  // a service that will not stop is still removed
  // If disable fails, removal stops here and the unit file stays in place.
  if (Result<void> r = env.run({env.systemctl, "disable", name}); !r) return control_error(r.error());
  // remove returns false with no error when the file is already gone, so only a real error stops
  // here.
  if (!fs::remove(unit, ec) && ec) return control_error(os_error_text(ec.value()));
  if (Result<void> r = env.run({env.systemctl, "daemon-reload"}); !r) return control_error(r.error());
  return std::nullopt;
}

EntryResult install_service(const ControlEnv& env) {
  // A program path given in the env takes precedence over /proc/self/exe.
  fs::path program = env.program.empty() ? running_program() : env.program;
  if (program.empty()) return EntryError{os_error_text(errno ? errno : ENOENT), {}};
  // Refused before anything changes: systemd would not load the unit, and an earlier installation
  // stays as it was.
  if (std::optional<std::string> problem = program_path_problem(program.native()))
    return EntryError{"путь программы не подходит для службы systemd: " + shown_path(program.native()),
                      {*problem}};
  (void)uninstall_service(env);  // replaces an earlier installation; absent is fine
  const std::string name(kServiceUnitName);
  if (Result<void> w = write_file_atomic(env.unit_dir / kServiceUnitName, unit_file_text(program), 0644); !w)
    return control_error(w.error());
  // The order matters: daemon-reload must see the new file before enable and start can find the
  // unit.
  for (const std::vector<std::string>& cmd : {std::vector<std::string>{env.systemctl, "daemon-reload"},
                                              std::vector<std::string>{env.systemctl, "enable", name},
                                              std::vector<std::string>{env.systemctl, "start", name}}) {
    // The first failing call stops the rest, and the unit file stays written.
    if (Result<void> r = env.run(cmd); !r) return control_error(r.error());
  }
  return std::nullopt;
}

EntryResult run_until_signalled(ServiceOptions options, const std::function<void()>& on_ready,
                                const std::function<void()>& on_stop) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread exists, so every thread inherits it and only sigtimedwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  // Called before the runtime starts; a stop that comes at once is already blocked and stays
  // queued until sigtimedwait takes it.
  if (on_ready) on_ready();
  EntryResult result;
  try {
    Runtime runtime;
    runtime.start();
    Watch<bool> shutdown(false);
    std::atomic<bool> finished{false};
    std::thread signals([&] {
      // The 100 ms timeout lets the thread see `finished` when serve ends by itself or throws;
      // otherwise join would wait for a signal that may never come.
      const timespec tick{0, 100'000'000};
      while (!finished.load()) {
        int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) {
          if (on_stop) on_stop();
          // Only the first signal is taken; the thread returns after sending shutdown.
          shutdown.send(true);
          return;
        }
      }
    });
    try {
      runtime.block_on(serve(std::move(options), runtime.executor(), shutdown));
    } catch (const std::exception& e) {
      result = EntryError{e.what(), {}};
    }
    // Set only after block_on returns, so the signal thread keeps waiting for as long as the
    // service runs.
    finished.store(true);
    signals.join();
    runtime.stop();
    runtime.join();
  } catch (const std::exception& e) {
    // Catches failures from building or starting the runtime and from creating the thread.
    result = EntryError{e.what(), {}};
  }
  // The caller's signal mask is restored on every path, including both error paths.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

int service_cli_main(const std::vector<std::string>& args, EntryEnv env, std::ostream& err) {
  // Only the first argument counts; no arguments at all gives the service mode.
  const std::string mode = args.empty() ? "" : args.front();
  EntryResult result;
  if (mode == "install") {
    result = install_service(env.control);
  } else if (mode == "uninstall") {
    result = uninstall_service(env.control);
  } else if (mode == "console") {
    result = run_until_signalled(env.options(), nullptr, nullptr);
  } else {
    Notifier notify =
        env.notify ? env.notify : [](std::string_view s) { sd_notify(0, std::string(s).c_str()); };
    // Without an injected check, a set NOTIFY_SOCKET is taken to mean a systemd start.
    bool systemd = env.under_systemd ? env.under_systemd() : std::getenv("NOTIFY_SOCKET") != nullptr;
    if (!systemd) {
      result = control_error("not started by systemd as its service (NOTIFY_SOCKET is not set)");
    } else {
      result = run_until_signalled(
          env.options(), [&] { notify("READY=1"); }, [&] { notify("STOPPING=1"); });
    }
  }
  // No error gives exit code 0; an error is printed and gives 1.
  if (!result) return 0;
  err << format_entry_error(*result);
  return 1;
}

}  // namespace rvpn
