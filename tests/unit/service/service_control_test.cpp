/*
 * Tests installing, replacing and removing the systemd unit through a recorded command runner.
 * Also covers quoting the program path into ExecStart, refusing paths systemd cannot take before
 * anything changes, and the error text the command-line entry prints. The real program is spawned
 * as a child in service mode, both outside systemd and against a fake notify socket, and run on a
 * thread in console mode. control_env builds a ControlEnv whose runner records each argv into a
 * Recorded and fails the one verb named there. Program spawns the built binary with its stderr on
 * a pipe.
 */
#include "service_control.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "../async_test_util.h"
#include "service_client.h"
#include "service_test_env.h"

// POSIX declares this without any header; Program copies the test's own environment from it.
extern char** environ;

namespace rvpn {
namespace {

namespace fs = std::filesystem;

// Shared between a ControlEnv's runner and the test: the runner appends to calls and reads
// failing, so the test can inspect and reset both between calls.
struct Recorded {
  std::vector<std::vector<std::string>> calls;
  std::string failing;  // the systemctl verb that fails, if any
};

// The runner captures rec by reference, so rec must outlive every use of the returned env. A call
// fails only when its second word, the one after the systemctl path, equals failing.
ControlEnv control_env(const fs::path& unit_dir, Recorded& rec,
                       fs::path program = "/opt/rorevoru/velto_service") {
  ControlEnv env;
  env.unit_dir = unit_dir;
  env.program = std::move(program);
  env.run = [&rec](const std::vector<std::string>& argv) -> Result<void> {
    rec.calls.push_back(argv);
    if (argv.size() > 1 && argv[1] == rec.failing) return make_error(argv[1] + ": exited with code 1");
    return {};
  };
  return env;
}

// Puts the full systemctl path first, giving the argv the runner is expected to record.
std::vector<std::string> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/systemctl");
  return args;
}

TEST(ServiceInstall, WritesTheUnitAndEnablesAndStartsIt) {
  testing::TempDir dir;
  Recorded rec;
  // An EntryResult of nullopt means success.
  ASSERT_EQ(install_service(control_env(dir.path(), rec)), std::nullopt);
  EXPECT_EQ(rec.calls, (std::vector<std::vector<std::string>>{
                           systemctl({"daemon-reload"}), systemctl({"enable", "RorevORUService.service"}),
                           systemctl({"start", "RorevORUService.service"})}));
  const fs::path unit = dir.path() / "RorevORUService.service";
  // The unit text is compared whole, so any change to its keys, their order or its blank lines
  // must be made here too.
  EXPECT_EQ(testing::read_file(unit),
            "# RorevORU Service\n[Unit]\n"
            "Description=Включает режим TUN в RorevORU без запроса прав при каждом подключении.\n\n"
            "[Service]\nType=notify\nExecStart=/opt/rorevoru/velto_service\nStateDirectory=RorevORU\n"
            "StateDirectoryMode=0700\nUMask=0077\n\n[Install]\nWantedBy=multi-user.target\n");

  // A second install replaces the first: stop, disable, remove, reload, then as before.
  rec.calls.clear();
  // The unit file now exists, so the second install first undoes the earlier one, giving six
  // calls; only the first two are checked here.
  ASSERT_EQ(install_service(control_env(dir.path(), rec)), std::nullopt);
  ASSERT_EQ(rec.calls.size(), 6u);
  EXPECT_EQ(rec.calls[0], systemctl({"stop", "RorevORUService.service"}));
  EXPECT_EQ(rec.calls[1], systemctl({"disable", "RorevORUService.service"}));

  rec.calls.clear();
  // Uninstall stops and disables the unit, reloads systemd, and the unit file must be gone
  // afterwards.
  ASSERT_EQ(uninstall_service(control_env(dir.path(), rec)), std::nullopt);
  EXPECT_EQ(rec.calls, (std::vector<std::vector<std::string>>{
                           systemctl({"stop", "RorevORUService.service"}),
                           systemctl({"disable", "RorevORUService.service"}), systemctl({"daemon-reload"})}));
  EXPECT_FALSE(fs::exists(unit));
}

TEST(ServiceInstall, FailuresEndTheEntryWithTheChainOfCauses) {
  testing::TempDir dir;
  Recorded rec;
  // Only the start call fails. Its message comes back as the single cause under a fixed top-level
  // text, and the entry returns 1.
  rec.failing = "start";
  EntryEnv env;
  env.control = control_env(dir.path(), rec);
  std::ostringstream err;
  EXPECT_EQ(service_cli_main({"install"}, env, err), 1);
  EXPECT_EQ(err.str(),
            "Error: IO error in service control call\n\nCaused by:\n    start: exited with code 1\n");

  rec.failing.clear();
  // Removes the unit left by the failed install, so the next uninstall finds nothing installed.
  ASSERT_EQ(uninstall_service(control_env(dir.path(), rec)), std::nullopt);
  std::ostringstream err2;
  // Words after the verb are ignored; with no unit file, the cause is the OS missing-file error.
  EXPECT_EQ(service_cli_main({"uninstall", "ignored"}, env, err2), 1);  // not installed
  EXPECT_EQ(
      err2.str(),
      "Error: IO error in service control call\n\nCaused by:\n    No such file or directory (os error 2)\n");

  // Two or more causes are numbered from 0, a single cause is shown unnumbered, and with no causes
  // the whole Caused by block is left out.
  EXPECT_EQ(format_entry_error({"top", {"a", "b"}}), "Error: top\n\nCaused by:\n    0: a\n    1: b\n");
  EXPECT_EQ(format_entry_error({"top", {}}), "Error: top\n");
}

TEST(ServiceInstall, ProgramPathIsQuotedBySystemdRules) {
  // A plain path is written as it is. A path with a space, quote, backslash or control character
  // is put in double quotes with C-style escapes. A % is doubled in every case, since systemd
  // expands specifiers that start with it, while $ is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/r/velto_service", "/opt/r/velto_service"},
      {"/opt/Rore VORU/velto", "\"/opt/Rore VORU/velto\""},
      {"/opt/a\"b", "\"/opt/a\\\"b\""},
      {"/opt/a\\b", "\"/opt/a\\\\b\""},
      {"/opt/a\tb", "\"/opt/a\\tb\""},
      // A carriage return would end the line for systemd.
      {"/opt/a\rb", "\"/opt/a\\rb\""},
      {"/opt/a\x01\x7F", "\"/opt/a\\x01\\x7F\""},
      // The program's path is never expanded: a "$" stays one.
      {"/opt/100%/$HOME", "/opt/100%%/$HOME"},
      {"/tmp/x/a b%c$d/velto_service", "\"/tmp/x/a b%%c$d/velto_service\""},
  };
  for (const auto& [path, word] : cases) EXPECT_EQ(exec_start_word(path), word) << path;
}

// Output and exit code of `systemd-analyze verify` on a unit file.
std::pair<int, std::string> systemd_verify(const fs::path& unit) {
  // Stderr is merged into the captured output so that a failure's reason shows in the test
  // message.
  std::string cmd = "/usr/bin/systemd-analyze verify '" + unit.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives the command's wait status, which is 0 only when it exited with code 0.
  return {::pclose(p), out};
}

TEST(ServiceInstall, ProgramPathsSystemdCannotTakeAreRefusedBeforeAnythingChanges) {
  // Without systemd-analyze, accepted paths are still checked against the unit text but not
  // verified by systemd.
  const bool can_verify = ::access("/usr/bin/systemd-analyze", X_OK) == 0;
  struct Case {
    std::string folder;
    std::string shown;    // the folder as the error shows it
    std::string problem;  // empty: accepted
  };
  // An empty problem marks a folder name that must be accepted. Every other name must be refused,
  // with the path shown with control and non-UTF-8 bytes written as backslash-x and two hex
  // digits.
  const Case cases[] = {
      // Folders whose names systemd would read otherwise if they were written unquoted or unescaped.
      {"Rore VORU", "", ""},
      {"a b%c$d", "", ""},
      {"$${HOME}", "", ""},
      {"Папка;#*?~{}", "", ""},
      {"cr\rx", "cr\\x0Dx", "в пути управляющий знак \\x0D"},
      {"lf\nx", "lf\\x0Ax", "в пути управляющий знак \\x0A"},
      {"tab\tx", "tab\\x09x", "в пути управляющий знак \\x09"},
      {"esc\x1B", "esc\\x1B", "в пути управляющий знак \\x1B"},
      {"del\x7F", "del\\x7F", "в пути управляющий знак \\x7F"},
      {"q\"x", "q\"x", "в пути знак \""},
      {"q'x", "q'x", "в пути знак '"},
      {"b\\x", "b\\x", "в пути знак \\"},
      {"bad\xFF", "bad\\xFF", "путь не в кодировке UTF-8"},
      {"cut\xD0", "cut\\xD0", "путь не в кодировке UTF-8"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path program = dir.path() / c.folder / "velto_service";
    fs::create_directories(program.parent_path());
    // The symlink gives the built program a path inside the test folder that holds the chosen
    // folder name.
    fs::create_symlink(VELTO_SERVICE_PATH, program);
    const fs::path unit = dir.path() / "RorevORUService.service";
    // An earlier unit file lets the test prove that a refused path leaves it untouched.
    testing::write_file(unit, "an earlier installation");
    Recorded rec;
    EntryResult r = install_service(control_env(dir.path(), rec, program));
    if (!c.problem.empty()) {
      ASSERT_NE(r, std::nullopt) << c.folder;
      EXPECT_EQ(r->text, "путь программы не подходит для службы systemd: " + dir.path().string() + "/" +
                             c.shown + "/velto_service");
      EXPECT_EQ(r->causes, std::vector<std::string>{c.problem});
      // A refusal must come before any systemctl call.
      EXPECT_TRUE(rec.calls.empty()) << c.folder;
      EXPECT_EQ(testing::read_file(unit), "an earlier installation") << c.folder;
      continue;
    }
    ASSERT_EQ(r, std::nullopt) << c.folder;
    // An accepted path must appear in the unit as exactly the word exec_start_word produces for
    // it.
    EXPECT_NE(testing::read_file(unit).find("\nExecStart=" + exec_start_word(program.native()) + "\n"),
              std::string::npos);
    if (can_verify) {
      const auto [code, out] = systemd_verify(unit);
      EXPECT_EQ(code, 0) << c.folder << ": " << out;
    }
  }
  // Written all the same, such a path makes a unit that systemd refuses; it never runs the program
  // named by the part before a carriage return.
  if (can_verify) {
    testing::TempDir dir;
    const fs::path program = dir.path() / "cr\rx" / "velto_service";
    fs::create_directories(program.parent_path());
    fs::create_symlink(VELTO_SERVICE_PATH, program);
    // A program also exists at the part of the path before the carriage return, so verify cannot
    // fail merely because that executable is missing.
    fs::create_symlink(VELTO_SERVICE_PATH, dir.path() / "cr");
    // unit_file_text is used directly, so the path checks of install_service are not applied.
    testing::write_file(dir.path() / "RorevORUService.service", unit_file_text(program));
    EXPECT_NE(systemd_verify(dir.path() / "RorevORUService.service").first, 0);
  }
}

// The program itself, started with the given arguments and extra environment.
struct Program {
  // Stays -1 when the spawn fails, which exit_code checks before waiting.
  pid_t pid = -1;
  int err_fd = -1;

  Program(const std::vector<std::string>& args, const std::vector<std::string>& env_extra) {
    std::vector<std::string> env;
    // Any NOTIFY_SOCKET or STATE_DIRECTORY in the test's own environment is dropped, so only
    // env_extra decides whether the program sees systemd and where its data goes.
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("NOTIFY_SOCKET=") &&
          !std::string_view(*e).starts_with("STATE_DIRECTORY="))
        env.push_back(*e);
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp, argv;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = VELTO_SERVICE_PATH;
    argv.push_back(prog.data());
    // argv points into these strings and into prog, so both must stay alive until posix_spawn
    // returns.
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; dup2 then puts the write end on descriptor
    // 2 without the close-on-exec flag.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With the parent's write end closed, reads reach end of file once the child closes its
    // stderr.
    err_fd = fds[0];
  }
  ~Program() {
    if (err_fd >= 0) ::close(err_fd);
  }
  std::string stderr_text() {
    std::string out;
    char buf[512];
    // Reads until end of file, so it blocks until the child closes its stderr, normally by
    // exiting.
    for (ssize_t n; (n = ::read(err_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  int exit_code() {
    // Waits for the child to end, giving -1 when it died by a signal as well as when it was never
    // spawned.
    if (pid <= 0) return -1;  // never spawned: waiting for "any child" would be wrong
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(ServiceProgram, ServiceModeOutsideSystemdFails) {
  // With NOTIFY_SOCKET absent, each of these argument lists must end with the same
  // not-under-systemd error and code 1. The list includes none at all, verbs in the wrong case and
  // an unknown word.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"Install"}, {"CONSOLE"}, {"nonsense"}}) {
    Program p(args, {});
    EXPECT_EQ(p.stderr_text(),
              "Error: IO error in service control call\n\nCaused by:\n"
              "    not started by systemd as its service (NOTIFY_SOCKET is not set)\n");
    EXPECT_EQ(p.exit_code(), 1);
  }
}

// Waits up to 10 s for one datagram on `fd`.
std::string next_datagram(int fd) {
  // Returns an empty string on a timeout or a failed receive, which then fails the test's
  // comparison.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return "";
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

TEST(ServiceProgram, ServiceModeAnnouncesReadyAndStopping) {
  testing::TempDir dir;
  const fs::path notify = dir.path() / "notify";
  // A datagram socket bound at a path plays the part of systemd's notify socket.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // STATE_DIRECTORY points into the temporary folder, so the program never uses the fixed data
  // folder.
  Program p({}, {"NOTIFY_SOCKET=" + notify.string(), "STATE_DIRECTORY=" + (dir.path() / "state").string()});
  EXPECT_EQ(next_datagram(fd), "READY=1");
  // A pid of -1 would signal every process of the user.
  ASSERT_GT(p.pid, 0);
  ::kill(p.pid, SIGTERM);
  // After SIGTERM the service must send STOPPING=1, then exit with code 0 and print nothing on
  // stderr.
  EXPECT_EQ(next_datagram(fd), "STOPPING=1");
  EXPECT_EQ(p.exit_code(), 0);
  EXPECT_EQ(p.stderr_text(), "");
  ::close(fd);
}

TEST(ServiceProgram, ConsoleModeServesUntilSigtermAndEndsItsCore) {
  testing::CoreSandbox box;
  EntryEnv env;
  // The options point the socket, the lock and the data paths into the sandbox and admit every
  // peer user id.
  env.options = [&box] {
    ServiceOptions o;
    o.paths = box.paths;
    o.server.socket_path = box.dir.path() / "service.sock";
    o.server.lock_path = box.dir.path() / "service.lock";
    o.server.peer_allowed = [](uid_t) { return true; };
    return o;
  };
  // Blocked here, and so in every thread started below: the signal reaches only the service's wait.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  std::ostringstream err;
  int code = -1;
  // The console run blocks until SIGTERM, so it runs on its own thread while this thread acts as
  // the client.
  std::thread console([&] { code = service_cli_main({"console"}, env, err); });
  const fs::path socket = box.dir.path() / "service.sock";
  // The socket file appearing is taken as the sign that the server accepts connections.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(socket); }));
  EXPECT_EQ(testing::Client(socket).call(encode_request(Request{box.start(true)})),
            "{\"ok\":true,\"running\":true,\"error\":\"\",\"restarts\":0,\"log\":\"\"}\n");
  // After the start request, exactly one core process must be running against the sandbox config.
  EXPECT_EQ(testing::cores_using(box.paths.config_file).size(), 1u);
  ::kill(::getpid(), SIGTERM);
  // Join returns once the console run has taken the signal; it must have ended its core and
  // removed its socket by then.
  console.join();
  // The old mask comes back only after the console run has taken the signal.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(testing::cores_using(box.paths.config_file).empty());
  EXPECT_FALSE(fs::exists(socket));
}

TEST(ServicePaths, DataFolderFromSystemdElseTheFixedOne) {
  // A null value means unset. An empty value falls back to the fixed folder, and of several
  // colon-separated folders only the first is used.
  const std::pair<const char*, fs::path> cases[] = {
      {nullptr, "/var/lib/RorevORU"},
      {"", "/var/lib/RorevORU"},
      {"/var/lib/RorevORU", "/var/lib/RorevORU"},
      {"/tmp/state:/tmp/other", "/tmp/state"},
  };
  for (const auto& [value, want] : cases) {
    if (value) {
      ::setenv("STATE_DIRECTORY", value, 1);
    } else {
      ::unsetenv("STATE_DIRECTORY");
    }
    EXPECT_EQ(service_data_dir(), want) << (value ? value : "(unset)");
  }
  ::unsetenv("STATE_DIRECTORY");
  // With STATE_DIRECTORY unset, the rules folder and config file sit under the fixed folder, and
  // the core executable is expected beside the running test binary.
  ServicePaths p = default_service_paths();
  EXPECT_EQ(p.rules_dir, "/var/lib/RorevORU/rules");
  EXPECT_EQ(p.config_file, "/var/lib/RorevORU/config.json");
  EXPECT_EQ(p.core_exe, fs::read_symlink("/proc/self/exe").parent_path() / "sing-box");
}

}  // namespace
}  // namespace rvpn
