// What the back-end client's tests share: a fake back end over HTTPS and HTTP, a state object in a
// private data directory whose HTTP client trusts the fake's CA, a running runtime and a recording
// shell, and an environment that points the client at the fake.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "async/runtime.h"
#include "backend/backend_env.h"
#include "engine/engine.h"
#include "fake_backend.h"
#include "recording_shell.h"

namespace rvpn::testing {

// Proxy settings live in an in-memory GSettings backend; set before GIO is first used.
inline const bool kBackendTestEnvironment = [] {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

class BackendTempDir {
 public:
  BackendTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rvpn-backend-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~BackendTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }

 private:
  std::filesystem::path path_;
};

// 2026-12-13 10:00 UTC.
inline std::chrono::system_clock::time_point backend_test_now() {
  return std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} + std::chrono::hours{10};
}
inline constexpr std::int64_t kBackendTestNowSeconds = 1797156000;

inline DeviceInfo test_device() {
  return DeviceInfo{"0123456789abcdef0123456789abcdef", "Debian GNU/Linux 12", "box"};
}

class BackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new FakeBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }

  void SetUp() override {
    backend_->reset();
    env_.origin = backend_->origin();
    env_.device = test_device;
    env_.login_poll_period = std::chrono::milliseconds(5);
    rt_.start();
  }
  void TearDown() override {
    rt_.stop();
    rt_.join();
  }

  // Builds the state object over the data directory as it is now. `timeout` bounds each request.
  std::shared_ptr<App> make_app(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    AppInit init;
    init.handle = shell_;
    init.data_dir = dir_.path() / "data";
    init.exe_dir = dir_.path() / "exe";
    init.clock = [this] { return now_; };
    // No core starts here: any free ports, so these tests run beside those that take the preferred ones.
    init.preferred_proxy_port = 0;
    init.preferred_api_port = 0;
    const std::string ca = backend_->ca_file();
    init.make_http = [ca, timeout] {
      HttpClientOptions o;
      o.ca_file = ca;
      o.timeout = timeout;
      // The test servers answer on loopback, where only a loaded machine makes a handshake slow (under
      // ThreadSanitizer it took over 8 s): the request's own limit bounds it.
      o.connect_timeout = timeout;
      return HttpClient::create(o);
    };
    auto app = App::create(std::move(init));
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
    return app.ok() ? app.value() : nullptr;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  // Removes the data and program directories: the next state object starts from nothing.
  void wipe_dirs() {
    std::error_code ec;
    std::filesystem::remove_all(dir_.path() / "data", ec);
    std::filesystem::remove_all(dir_.path() / "exe", ec);
  }

  // The "state" events the page has had so far.
  std::size_t state_events() const {
    std::size_t n = 0;
    for (const auto& [name, payload] : shell_->events()) n += name == "state";
    return n;
  }

  static inline FakeBackend* backend_ = nullptr;
  BackendTempDir dir_;
  std::chrono::system_clock::time_point now_ = backend_test_now();
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  Runtime rt_{2, 2};
  BackendEnv env_;
};

}  // namespace rvpn::testing
