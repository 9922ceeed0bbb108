// Proxy mode end to end: connect with the stand-in core, the system proxy, a request through the
// core's mixed port, traffic counting by the monitor, the watchdog after a lost core, disconnect.
#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>

#include <thread>

#include "engine/traffic_monitor.h"
#include "engine_fixture.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// GET through an HTTP proxy at 127.0.0.1:proxy_port; the body, or "" on failure.
std::string get_via_proxy(std::uint16_t proxy_port, const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, ("http://127.0.0.1:" + std::to_string(proxy_port)).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);  // a loaded machine can be slow; success returns at once
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK ? body : std::string();
}

struct WatchdogCase {
  const char* name;
  bool auto_reconnect;
  bool kill_switch;
  ConnState after;  // what the watchdog's hand-over ends in
};

void PrintTo(const WatchdogCase& c, std::ostream* os) {
  *os << c.name;
}

class ProxyModeEndToEnd : public testing::EngineFixture,
                          public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(ProxyModeEndToEnd, ConnectCountWatchdogDisconnect) {
  const WatchdogCase c = GetParam();
  settings.auto_reconnect = c.auto_reconnect;
  settings.kill_switch = c.kill_switch;
  // One connection of the core grows fast enough to be seen between two polls a moment apart.
  write_scenario(
      R"({"traffic": {"download_per_s": 1000000000, "upload_per_s": 1000000, "chains": ["nl-1", "proxy"]}})");
  start();

  // Connect: status on, proxy mode, the system proxy names our port with the bypass list.
  auto connected = run(app->connect());
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_EQ(status(), ConnState::on);
  EXPECT_EQ(shell->statuses(), (std::vector<std::string>{"connecting", "on"}));
  EXPECT_EQ(shell->events_named("state").back()["conn"]["mode"], "proxy");
  EXPECT_TRUE(testing::proxy_names(app->proxy_port));
  const auto bypass = testing::gsettings_ignore_hosts();
  EXPECT_EQ(bypass.front(), "localhost");
  EXPECT_NE(std::find(bypass.begin(), bypass.end(), "192.168.0.0/16"), bypass.end());
  EXPECT_EQ(backend->connects, 1);
  EXPECT_EQ(backend->visits, 1);
  const pid_t first_core = core_pid();
  ASSERT_GT(first_core, 0);
  EXPECT_EQ(fs::status(data_ / "config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A request through the core's mixed port reaches a local server.
  httplib::Server web;
  web.Get("/hello",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  const int web_port = web.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { web.listen_after_bind(); });
  // A stop before the server loop runs would be lost: wait until it runs.
  while (!web.is_running()) std::this_thread::yield();
  EXPECT_EQ(get_via_proxy(app->proxy_port, "http://127.0.0.1:" + std::to_string(web_port) + "/hello"), "hi");
  web.stop();
  serving.join();

  // The first cycle counts every open connection whole and gives no speed; later ones give the
  // growth since the poll before (cycles run until the core's clock has moved on).
  TrafficMonitor monitor(app);
  run(monitor.cycle());
  // A first cycle that gave no speed at all failed its poll: the checks below report that.
  const auto still_idle = [&] {
    const auto s = shell->events_named("speed");
    return !s.empty() && s.back()["down"] == 0;
  };
  for (int i = 0; i < 1000 && still_idle(); ++i) run(monitor.cycle());
  const Traffic t = *app->traffic.try_lock();
  EXPECT_GT(t.proxy, 0u);
  EXPECT_EQ(t.month_proxy, t.proxy);
  EXPECT_EQ(t.direct, 0u);
  const auto speeds = shell->events_named("speed");
  ASSERT_GE(speeds.size(), 2u);
  EXPECT_EQ(speeds[0], (nlohmann::json{{"down", 0}, {"up", 0}}));
  EXPECT_GT(speeds.back()["down"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(app->conn.try_read()->down_speed, speeds.back()["down"].get<std::uint64_t>());
  EXPECT_EQ(app->conn.try_read()->now, "nl-1") << "the selector's member shows on cycle 1";
  EXPECT_EQ(shell->statuses().back(), "on");

  // The core dies: the fifth failed poll in a row hands over as the settings say.
  ASSERT_EQ(::kill(first_core, SIGKILL), 0);
  for (int i = 0; i < 4; ++i) run(monitor.cycle());
  EXPECT_EQ(status(), ConnState::on);
  EXPECT_TRUE(shell->notes().empty());
  run(monitor.cycle());
  ASSERT_EQ(shell->notes().size(), 1u);
  EXPECT_EQ(shell->notes()[0],
            (std::pair<std::string, std::string>{"Связь с VPN пропала", "Переподключаемся…"}));
  EXPECT_TRUE(eventually([&] { return status() == c.after; })) << to_text(status());
  const auto seen = shell->statuses();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "reconnecting"), seen.end());
  if (c.after == ConnState::on) {
    EXPECT_NE(core_pid(), first_core);
    EXPECT_TRUE(testing::proxy_names(app->proxy_port));
    EXPECT_EQ(backend->connects, 1) << "a reconnect is no fresh connect";
  } else {
    EXPECT_EQ(core_pid(), -1);
    EXPECT_FALSE(testing::proxy_names(app->proxy_port));
  }

  // Disconnect: core stopped, system proxy off, state off.
  const pid_t last_core = core_pid();
  run(app->disconnect());
  EXPECT_EQ(status(), ConnState::off);
  EXPECT_EQ(core_pid(), -1);
  if (last_core > 0) {
    EXPECT_TRUE(testing::process_gone(last_core));
  }
  EXPECT_EQ(testing::gsettings_mode(), "none");
  EXPECT_EQ(read_proxy_server(), "127.0.0.1:" + std::to_string(app->proxy_port)) << "server entry stays";
  EXPECT_EQ(shell->statuses().back(), "off");
  EXPECT_EQ(*app->conn.try_read(), ConnStatus{});
}

INSTANTIATE_TEST_SUITE_P(Watchdog, ProxyModeEndToEnd,
                         ::testing::Values(WatchdogCase{"Disconnects", false, false, ConnState::off},
                                           WatchdogCase{"Reconnects", true, false, ConnState::on}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace rvpn
