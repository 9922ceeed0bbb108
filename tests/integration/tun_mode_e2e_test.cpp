// TUN mode end to end: the service program runs in the foreground as root with the stand-in core
// beside it; the client connects through the service's socket, reads the service's core over its
// control API, and disconnects, which stops that core.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "engine/service_client.h"
#include "engine/traffic_monitor.h"
#include "engine_fixture.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;
using testing::cores_using;
using testing::eventually;

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The service program in `console` mode, in a mount namespace of its own whose /run is `run_dir`:
// its socket and lock file, whose paths under /run are fixed, land in the test's folder, so the test
// never meets a service of the machine or of another test.
class ServiceProgram {
 public:
  ServiceProgram(const fs::path& program, const fs::path& run_dir, const fs::path& state_dir) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("STATE_DIRECTORY=") && !v.starts_with("NOTIFY_SOCKET=")) env.emplace_back(v);
    }
    env.push_back("STATE_DIRECTORY=" + state_dir.string());
    std::string prog = program.string(), mode = "console", run = run_dir.string();
    std::vector<char*> argv{prog.data(), mode.data(), nullptr};
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Only system calls between fork and exec: the test process has other threads.
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
      if (::mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) ::_exit(122);
      ::dup2(fds[1], 2);
      ::execve(prog.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    err_fd_ = fds[0];
  }
  ~ServiceProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  bool started() const { return pid_ > 0; }
  bool alive() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;  // exited and reaped
    return pid_ > 0;
  }

  // Sends SIGTERM and waits for the exit; the exit code, or -1 when it did not exit normally.
  int terminate() {
    if (pid_ <= 0) return -1;  // already reaped; -1 would signal every process
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Everything the program wrote to its standard error (read once it has exited).
  std::string stderr_text() {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(err_fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
};

class TunModeEndToEnd : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the service serves root's core; run as root";
    run_dir_ = root_ / "run";
    state_ = root_ / "service-state";
    fs::create_directories(run_dir_);
    fs::create_directory(state_);
    fs::permissions(state_, fs::perms::owner_all);
    fs::copy_file(VELTO_SERVICE_PATH, bin_ / "velto_service");
    socket_ = run_dir_ / fs::path(kServiceSocketPath).filename();
  }
  void TearDown() override {
    service_.reset();
    EngineFixture::TearDown();
  }

  Result<Response> call(Request::Status) {
    ServiceEndpoint endpoint;
    endpoint.socket_path = socket_;
    const Request status{Request::Status{}};
    return run(service_call(endpoint, status));
  }
  Result<Response> call(Request::Log) {
    ServiceEndpoint endpoint;
    endpoint.socket_path = socket_;
    const Request log{Request::Log{}};
    return run(service_call(endpoint, log));
  }

  fs::path run_dir_, state_, socket_;
  std::unique_ptr<ServiceProgram> service_;
};

TEST_F(TunModeEndToEnd, ConnectThroughTheServiceAndDisconnect) {
  // The stand-in core, started by the service on the service's data folder, pretends the TUN
  // interface and reports one connection through server nl-1.
  std::ofstream(state_ / "fake-core-scenario.json")
      << R"({"tun": "pretend", "traffic": {"download_per_s": 1000, "upload_per_s": 10, "chains": ["nl-1", "proxy"]}})";
  // Two rule sets in the client's data folder travel to the service's rules folder.
  const std::string geoip("\x00\xff geoip-ru set\n", 16), geosite = "geosite set";
  fs::create_directories(data_ / "rules");
  std::ofstream(data_ / "rules" / "geoip-ru.srs", std::ios::binary) << geoip;
  std::ofstream(data_ / "rules" / "geosite-category-ru.srs", std::ios::binary) << geosite;
  settings.mode = Mode::tun;
  settings.ru_direct = true;
  settings.auto_reconnect = true;

  service_ = std::make_unique<ServiceProgram>(bin_ / "velto_service", run_dir_, state_);
  ASSERT_TRUE(service_->started());
  ASSERT_TRUE(eventually([&] { return fs::exists(socket_) || !service_->alive(); }));
  ASSERT_TRUE(service_->alive()) << service_->stderr_text();
  start([&](AppInit& init) {
    init.engine.service.socket_path = socket_;
    init.engine.service.server_uid = 0;
  });

  // Connect: connecting, then on in mode tun; the client runs no core of its own.
  Result<void> connected = run(app->connect());
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_EQ(status(), ConnState::on);
  EXPECT_EQ(shell->statuses(), (std::vector<std::string>{"connecting", "on"}));
  const nlohmann::json on = shell->events_named("state").back();
  EXPECT_EQ(on["conn"]["mode"], "tun");
  EXPECT_EQ(on["conn"]["error"], "");
  EXPECT_EQ(core_pid(), -1);
  EXPECT_EQ(backend->connects, 1);

  // The service runs one core on its own configuration and rule-set files.
  Result<Response> st = call(Request::Status{});
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(st->ok);
  EXPECT_TRUE(st->running);
  EXPECT_EQ(st->restarts, 0u);
  const std::vector<pid_t> cores = cores_using(state_ / "config.json");
  ASSERT_EQ(cores.size(), 1u);
  const nlohmann::json config = nlohmann::json::parse(read_all(state_ / "config.json"));
  EXPECT_EQ(config["log"]["output"], (state_ / "core.log").string());
  EXPECT_EQ(config["inbounds"][0]["type"], "tun");
  EXPECT_EQ(config["experimental"]["clash_api"]["external_controller"],
            "127.0.0.1:" + std::to_string(app->api_port));
  EXPECT_EQ(config["experimental"]["clash_api"]["secret"], app->api_secret);
  EXPECT_EQ(config["experimental"]["cache_file"]["path"], (state_ / "cache.db").string());
  std::vector<std::string> rule_set_paths;
  for (const auto& r : config["route"]["rule_set"]) rule_set_paths.push_back(r["path"]);
  EXPECT_EQ(rule_set_paths, (std::vector<std::string>{(state_ / "rules" / "geosite-category-ru.srs").string(),
                                                      (state_ / "rules" / "geoip-ru.srs").string()}));
  EXPECT_EQ(read_all(state_ / "rules" / "geoip-ru.srs"), geoip);
  EXPECT_EQ(read_all(state_ / "rules" / "geosite-category-ru.srs"), geosite);
  // The core logs this once its control API listens (it may still be starting after the check).
  std::string tail;
  const bool logged = eventually([&] {
    Result<Response> log = call(Request::Log{});
    tail = log.ok() ? log->log : log.error();
    return tail.find("pretending to have opened the TUN interface") != std::string::npos;
  });
  EXPECT_TRUE(logged) << tail;

  // The client reads the service's core over the control API with its own port and secret.
  TrafficMonitor monitor(app);
  run(monitor.cycle());
  EXPECT_EQ(app->conn.try_read()->now, "nl-1");
  EXPECT_EQ(monitor.failures(), 0u);

  // Disconnect: off, and the service's core is stopped.
  run(app->disconnect());
  EXPECT_EQ(status(), ConnState::off);
  EXPECT_EQ(shell->statuses().back(), "off");
  EXPECT_EQ(*app->conn.try_read(), ConnStatus{});
  st = call(Request::Status{});
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_FALSE(st->running);
  EXPECT_TRUE(testing::process_gone(cores[0]));

  // The service stops cleanly on SIGTERM and takes its socket with it.
  EXPECT_EQ(service_->terminate(), 0);
  EXPECT_EQ(service_->stderr_text(), "");
  EXPECT_FALSE(fs::exists(socket_));
}

}  // namespace
}  // namespace rvpn
