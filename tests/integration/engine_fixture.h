// Shared set-up of the connection-engine tests: a private data directory with an account and cached
// servers, the stand-in core installed as `sing-box` in a programs folder, the system proxy in
// GSettings' memory backend, a recording shell and back end, and gates that hold a task at a known
// point until the test lets it go.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../unit/app/recording_shell.h"
#include "../unit/async_test_util.h"
#include "../unit/proc_files.h"
#include "async/runtime.h"
#include "async/watch.h"
#include "core_interface.h"
#include "engine/engine.h"
#include "state_files.h"
#include "system_proxy.h"

namespace rvpn::testing {

namespace fs = std::filesystem;

// Proxy settings live in an in-memory GSettings backend; set before GIO is first used.
inline const bool kMemoryGSettings = [] {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

// Holds every task that passes it until `open`; counts the tasks that arrived.
class Gate {
 public:
  boost::asio::awaitable<void> pass() {
    arrived_.fetch_add(1);
    auto r = open_.subscribe();
    co_await r.wait_for([](bool open) { return open; });
  }
  void open() { open_.send(true); }
  int arrived() const { return arrived_.load(); }

 private:
  Watch<bool> open_{false};
  std::atomic<int> arrived_{0};
};

// A back end whose refresh answers what the test says, optionally held at a gate per call.
class RecordingBackend : public Backend {
 public:
  boost::asio::awaitable<Result<void>> refresh_account(App&) override {
    const int call = refreshes.fetch_add(1);
    if (call < static_cast<int>(gates.size()) && gates[call]) co_await gates[call]->pass();
    if (refresh_failure.empty()) co_return Result<void>{};
    co_return Error{refresh_failure};
  }
  boost::asio::awaitable<void> refresh_routing(App&, bool force) override {
    routing_forced += force ? 1 : 0;
    co_return;
  }
  boost::asio::awaitable<void> count_connect() override {
    connects.fetch_add(1);
    co_return;
  }
  boost::asio::awaitable<void> count_fail() override {
    fails.fetch_add(1);
    co_return;
  }
  boost::asio::awaitable<void> mark_visit_vpn() override {
    visits.fetch_add(1);
    co_return;
  }
  boost::asio::awaitable<void> send_usage_now(App&) override {
    usage_reports.fetch_add(1);
    co_return;
  }

  std::string refresh_failure;               // "" = success
  std::vector<std::shared_ptr<Gate>> gates;  // gate of the n-th refresh, if any
  std::atomic<int> refreshes{0}, connects{0}, fails{0}, visits{0}, usage_reports{0}, routing_forced{0};
};

inline Server test_server(std::string key, std::string host = "203.0.113.10", std::uint16_t port = 443) {
  Server s;
  s.key = key;
  s.name = std::move(key);
  s.host = std::move(host);
  s.port = port;
  s.uuid = "00000000-0000-0000-0000-000000000001";
  s.network = "tcp";
  s.security = "tls";
  s.sni = "example.org";
  return s;
}

inline std::string gsettings_mode() {
  GSettings* gs = g_settings_new("org.gnome.system.proxy");
  gchar* mode = g_settings_get_string(gs, "mode");
  std::string out = mode;
  g_free(mode);
  g_object_unref(gs);
  return out;
}

inline std::vector<std::string> gsettings_ignore_hosts() {
  GSettings* gs = g_settings_new("org.gnome.system.proxy");
  gchar** list = g_settings_get_strv(gs, "ignore-hosts");
  std::vector<std::string> out;
  for (gchar** p = list; *p; ++p) out.emplace_back(*p);
  g_strfreev(list);
  g_object_unref(gs);
  return out;
}

// Whether the system proxy is on and names 127.0.0.1:port.
inline bool proxy_names(std::uint16_t port) {
  return gsettings_mode() == "manual" && read_proxy_server() == "127.0.0.1:" + std::to_string(port);
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rvpn-engine-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    data_ = root_ / "data";
    bin_ = root_ / "bin";
    fs::create_directories(data_);
    fs::create_directories(bin_);
#ifdef FAKE_CORE_PATH
    fs::copy_file(FAKE_CORE_PATH, core::executable_path(bin_));
#endif
    save_account(data_, Account{"", "https://sub.example.org/s/abc", "", "link"});
    save_servers(data_, {test_server("nl-1"), test_server("de-1", "198.51.100.7", 8443)});
    shell = std::make_shared<RecordingShell>();
    backend = std::make_shared<RecordingBackend>();
    settings = Settings{};
    settings.mode = Mode::proxy;
    settings.ru_direct = false;
    settings.auto_reconnect = false;
    ASSERT_TRUE(set_proxy_enable(false).ok());
  }

  void TearDown() override {
    rt_.reset();
    app.reset();
    fs::remove_all(root_);
  }

  // Builds the App (with `settings` saved first) and starts the runtime.
  void start(std::function<void(AppInit&)> adjust = {}) {
    save_settings(data_, settings);
    AppInit init;
    init.handle = shell;
    init.data_dir = data_;
    init.exe_dir = bin_;
    init.backend = backend;
    init.engine.service.socket_path = root_ / "service.sock";  // nobody listens unless a test does
    init.engine.service.server_uid = geteuid();
    init.engine.ping_after_connect = std::chrono::hours(24);  // kept out of the way unless a test wants it
    if (adjust) adjust(init);
    auto made = App::create(std::move(init));
    ASSERT_TRUE(made.ok()) << made.error();
    app = made.value();
    rt_ = std::make_unique<Runtime>(2, 2);
    rt_->start();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return rt_->block_on(std::move(task));
  }
  template <typename T>
  void spawn(boost::asio::awaitable<T> task) {
    rt_->spawn(std::move(task));
  }

  void write_scenario(const std::string& json) {
    std::ofstream(data_ / "fake-core-scenario.json") << json;
  }

  ConnState status() {
    for (;;) {
      if (auto c = app->conn.try_read()) return c->status;
      std::this_thread::yield();
    }
  }
  // pid of the core held by the App, or -1.
  pid_t core_pid() {
    for (;;) {
      if (auto c = app->core_child.try_lock()) return c->has_value() ? (*c)->pid() : -1;
      std::this_thread::yield();
    }
  }

  fs::path root_, data_, bin_;
  Settings settings;
  std::shared_ptr<RecordingShell> shell;
  std::shared_ptr<RecordingBackend> backend;
  std::shared_ptr<App> app;
  std::unique_ptr<Runtime> rt_;
};

}  // namespace rvpn::testing
