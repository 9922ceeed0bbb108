// The client's control-API requests against the stand-in proxy core, started from a configuration
// the real builder made with the state object's own ports and secret.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "core_interface.h"
#include "engine/core_api.h"
#include "engine/engine.h"
#include "net/http_text.h"
#include "singbox_config.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;

const bool kMemoryBackend = [] {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

class CoreApiWithFakeCore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rvpn-core-api-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    fs::copy_file(FAKE_CORE_PATH, core::executable_path(dir_));
    AppInit init;
    init.data_dir = dir_;
    init.exe_dir = dir_;
    auto app = App::create(std::move(init));
    ASSERT_TRUE(app.ok()) << app.error();
    // app_ supplies the control-API port and secret, the mixed port and the HTTP client that every
    // request below uses.
    app_ = app.value();
  }
  void TearDown() override {
    // The core is released first, while its directory still exists; the whole directory goes
    // afterwards.
    core_.reset();
    fs::remove_all(dir_);
  }

  // Tests write the scenario before start_core, into the directory the core is then run with.
  void write_scenario(const std::string& json) { std::ofstream(dir_ / "fake-core-scenario.json") << json; }

  // Builds the proxy-mode configuration, starts the core on it and waits for its control API.
  void start_core() {
    // One server in proxy mode, with the ports and secret taken from app_, so the core listens
    // exactly where app_ later sends.
    ConfigInputs in;
    Server nl;
    nl.key = "Нидерланды 1";
    nl.name = "Нидерланды 1";
    nl.host = "203.0.113.10";
    nl.port = 443;
    nl.uuid = "00000000-0000-0000-0000-000000000001";
    nl.network = "tcp";
    nl.security = "tls";
    in.servers = {nl};
    in.settings.mode = Mode::proxy;
    in.settings.ru_direct = false;
    in.rule_set_dir = (dir_ / "rules").string();
    in.clash_secret = app_->api_secret;
    in.log_path = (dir_ / "core.log").string();
    in.cache_path = (dir_ / "cache.db").string();
    in.clash_port = app_->api_port;
    in.mixed_port = app_->proxy_port;
    std::ofstream(dir_ / "config.json") << config_text_pretty(build_singbox_config(in));

    // argv[0] is the executable; the remaining entries become the child's arguments.
    const auto argv = core::run_argv(core::executable_path(dir_), dir_ / "config.json", dir_);
    auto child = ChildProcess::start(argv[0], {argv.begin() + 1, argv.end()});
    ASSERT_TRUE(child.ok()) << child.error();
    core_.emplace(std::move(child).value());
    // Bounded by time, not by tries: on a loaded machine the start can take seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto probe = core_api_request(app_->api_port, app_->api_secret, "GET", core::kPathConnections);
      // Each probe is capped at 500 ms, so a listener that accepts but never answers cannot eat
      // the whole 30 s deadline.
      probe.timeout = std::chrono::milliseconds(500);
      // Only our own core knows the secret: a 200 tells it from any other listener on the port.
      auto res = app_->http->send_blocking(probe);
      if (res.ok() && res.value().status == 200) return;
      // A core that exited at start can never answer, so the wait stops here instead of running
      // out the deadline.
      ASSERT_TRUE(core_->running()) << "the core exited at start";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the core's control API never answered";
  }

  // Sends an authenticated request with app_'s secret; an empty body means the request carries
  // none.
  HttpResult call(std::string_view method, std::string_view path, std::optional<std::string> body = {}) {
    HttpRequest req = core_api_request(app_->api_port, app_->api_secret, method, path);
    req.body = std::move(body);
    return app_->http->send_blocking(req);
  }

  fs::path dir_;
  std::shared_ptr<App> app_;
  std::optional<ChildProcess> core_;
};

TEST_F(CoreApiWithFakeCore, ReadsTrafficSwitchesTheSelectorAndMeasuresDelay) {
  start_core();
  auto conns = call("GET", core::kPathConnections);
  ASSERT_TRUE(conns.ok()) << conns.error().description;
  EXPECT_EQ(conns.value().status, 200);
  const auto body = nlohmann::json::parse(conns.value().body);
  EXPECT_TRUE(body.contains("downloadTotal"));
  EXPECT_TRUE(body.contains("uploadTotal"));

  // Any 2xx status counts as accepted; the following GET must show the chosen member under "now".
  auto put = call("PUT", core::kPathProxySelector, nlohmann::json{{"name", "Нидерланды 1"}}.dump());
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(put.value().status / 100, 2);
  auto now = call("GET", core::kPathProxySelector);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(nlohmann::json::parse(now.value().body)["now"], "Нидерланды 1");

  // The delay measurement for the one server against kLatencyCheckUrl must come back as an
  // unsigned number.
  auto delay = call("GET", core::delay_path("Нидерланды 1", kLatencyCheckUrl));
  ASSERT_TRUE(delay.ok());
  EXPECT_EQ(delay.value().status, 200) << delay.value().body;
  EXPECT_TRUE(nlohmann::json::parse(delay.value().body)["delay"].is_number_unsigned());
}

TEST_F(CoreApiWithFakeCore, AWrongSecretIsARefusedReply) {
  start_core();
  // A well-formed secret that differs from app_'s own.
  HttpRequest req =
      core_api_request(app_->api_port, "0123456789abcdef0123456789abcdef", "GET", core::kPathConnections);
  auto res = app_->http->send_blocking(req);
  // The refusal arrives as an HTTP reply, so the transport result is ok and only the status is
  // 401.
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value().status, 401);
}

TEST_F(CoreApiWithFakeCore, FailuresBecomeUserTexts) {
  // A core that answers too slowly: the request runs into its time-out.
  write_scenario(R"({"slow": {"ms": 5000, "paths": ["/proxies/auto"]}})");
  start_core();
  HttpRequest req = core_api_request(app_->api_port, app_->api_secret, "GET", core::kPathAutoGroup);
  // A 700 ms limit, far below the 5000 ms delay the scenario asks for, so the request fails with a
  // time-out, not a reply.
  req.timeout = std::chrono::milliseconds(700);
  auto hung = app_->http->send_blocking(req);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(network_error_text(hung.error()), "Сервер не ответил вовремя. Проверьте интернет.");

  // No core at all: the connection is refused.
  core_->kill_and_reap();
  auto gone = call("GET", core::kPathConnections);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(network_error_text(gone.error()), "Нет соединения с сервером. Проверьте интернет.");
}

}  // namespace
}  // namespace rvpn
