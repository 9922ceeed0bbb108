#include "page/diagnostics.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "../../reuse_port.h"
#include "../recording_shell.h"
#include "async/runtime.h"
#include "engine/engine.h"
#include "state_files.h"

namespace rvpn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs during static initialisation, before any test creates an App, so GSettings uses its
// in-memory backend; the bool only exists to force the lambda to run.
inline const bool kMemoryGSettings = [] {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

// A refresh that answers what the test says.
class ScriptedRefresh : public Backend {
 public:
  // Counts every call, so tests can check that one diagnostic run refreshes the account exactly
  // once. An empty failure means success; any other text becomes the error, and the subscription
  // step shows it as its note.
  boost::asio::awaitable<Result<void>> refresh_account(App&) override {
    refreshes.fetch_add(1);
    if (failure.empty()) co_return Result<void>{};
    co_return Error{failure};
  }
  // Diagnostics do not check routing here, so this finishes at once.
  boost::asio::awaitable<void> refresh_routing(App&, bool) override { co_return; }
  std::string failure;
  std::atomic<int> refreshes{0};
};

// An HTTP server on a host of the loopback network, on a port of its own or the given one.
class LocalServer {
 public:
  // Each GET records its target under mu_ and answers with the current status. A body is added
  // only when body_bytes is positive, so the default 204 answer stays empty. A port of 0 lets
  // httplib pick a free port; a fixed port that cannot be bound leaves port_ at -1, and then the
  // loop is never awaited.
  explicit LocalServer(const std::string& host, int port = 0) {
    allow_port_in_time_wait(server_);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        targets_.push_back(req.target);
      }
      res.status = status.load();
      if (const int size = body_bytes.load(); size > 0) res.set_content(std::string(size, 'v'), "text/plain");
      // The provider announces 1 << 20 = 1048576 bytes, writes 11 and then blocks until the
      // destructor sets released_. A client that waits for the whole body would therefore hang
      // until its time-out.
      if (stall_body.load()) {
        // The head and the body's first piece, then nothing until the test ends.
        res.set_content_provider(1 << 20, "text/plain",
                                 [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                   sink.write("first piece", 11);
                                   std::unique_lock lock(mu_);
                                   released_cv_.wait(lock, [this] { return released_; });
                                   return false;
                                 });
      }
    });
    // bind_to_any_port returns the chosen port, or -1 on failure.
    port_ = port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server loop runs would be lost and the join would wait for ever.
    while (port_ > 0 && !server_.is_running()) std::this_thread::yield();
  }
  // The stalled providers are released before stop(), so handler threads blocked in the wait can
  // return before the server shuts down and its thread is joined.
  ~LocalServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // Tests change these atomics while handler threads on the server read them.
  std::atomic<int> status{204};
  std::atomic<int> body_bytes{0};       // a body of this many bytes
  std::atomic<bool> stall_body{false};  // a body that stops coming after its first piece

 private:
  // Waits on mu_, the same mutex that guards targets_; released_ is only read or written under it.
  std::condition_variable released_cv_;
  bool released_ = false;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

// 2026-12-13 10:00 UTC.
constexpr std::int64_t kNow = 1797156000;

// peer_ and site_ are declared before targets_, so they already listen when SetUp reads their
// ports. TearDown stops rt_ before app_ is dropped.
class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set to UTC, so notes that name a date come out the same on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    std::string tmpl = (fs::temp_directory_path() / "rvpn-diag-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // A server that answers latency probes, on an address that is no placeholder.
    Server s;
    s.key = "nl-1";
    s.name = "Нидерланды";
    s.host = "127.0.0.2";
    // Taken from peer_, so latency probes from the server step reach a listener.
    s.port = static_cast<std::uint16_t>(peer_.port());
    save_servers(dir_, {s});
    targets_.resolver_host = "127.0.0.1";
    // Port 1 is used, or 2 when the peer itself holds port 1, so the resolver probe can never
    // reach the peer. With nothing there, the internet step falls back to the web site's time.
    targets_.resolver_port = static_cast<std::uint16_t>(peer_.port() == 1 ? 2 : 1);  // nothing listens
    targets_.ru_site_host = "127.0.0.1";
    targets_.ru_site_port = static_cast<std::uint16_t>(site_.port());
    targets_.search_host = "localhost";
    // In TUN mode this URL is fetched directly from site_. In proxy mode it goes, in absolute
    // form, to whatever listens on the App's proxy port.
    targets_.sites_url = "http://127.0.0.1:" + std::to_string(site_.port()) + "/generate_204";
    targets_.sites_name = "video.test";
    // This limit appears in the sites step's failure note as "10 с".
    targets_.sites_timeout = std::chrono::seconds(10);
  }
  void TearDown() override {
    // The runtime is stopped and joined before app_ is released, so no coroutine still holds the
    // App; the temporary directory is removed last.
    rt_.stop();
    rt_.join();
    app_.reset();
    fs::remove_all(dir_);
  }

  // Tests that change the server file or the scripted failure do so before calling this. The fixed
  // clock returns kNow, and subscription notes compare the expiry against it.
  void start() {
    AppInit init;
    init.handle = shell_;
    init.data_dir = dir_;
    init.exe_dir = dir_;
    init.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    init.engine.service.socket_path = dir_ / "service.sock";
    init.engine.service.server_uid = geteuid();
    init.backend = refresh_;
    auto app = App::create(std::move(init));
    // ASSERT only leaves start(), so the test body then carries on with a null app_.
    ASSERT_TRUE(app.ok());
    app_ = app.value();
    rt_.start();
  }

  // The connection lock is released at the end of the inner block before the subscription lock is
  // taken, so the two write locks are never held together.
  void set(ConnState state, std::optional<Mode> mode, std::uint64_t expire = 0) {
    auto app = app_;
    rt_.block_on([app, state, mode, expire]() -> boost::asio::awaitable<void> {
      {
        auto conn = co_await app->conn.write();
        conn->status = state;
        conn->mode = mode;
      }
      auto sub = co_await app->sub.write();
      sub->info.expire = expire;
    }());
  }

  // targets_ is read on each call, so a test can change a target between two runs.
  json diagnose() { return rt_.block_on(run_diagnostics(*app_, targets_)); }

  static std::vector<std::string> ids(const json& answer) {
    std::vector<std::string> out;
    for (const auto& s : answer["steps"]) out.push_back(s["id"]);
    return out;
  }

  fs::path dir_;
  LocalServer peer_{"127.0.0.2"};
  LocalServer site_{"127.0.0.1"};
  DiagTargets targets_;
  std::shared_ptr<ScriptedRefresh> refresh_ = std::make_shared<ScriptedRefresh>();
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<App> app_;
  Runtime rt_{2, 2};
};

// With the VPN off there is no dns step. The sites step is skipped with ok null, so site_ receives
// no request, and the account is still refreshed once.
TEST_F(Diagnostics, VpnOffGivesFourStepsAndAllIsWell) {
  start();
  set(ConnState::off, std::nullopt, 0);
  const json answer = diagnose();
  EXPECT_EQ(ids(answer), (std::vector<std::string>{"internet", "sub", "server", "sites"}));
  const json& steps = answer["steps"];
  EXPECT_EQ(steps[0]["title"], "Интернет");
  EXPECT_EQ(steps[0]["ok"], true);
  // The resolver probe failed, so the web site's time is shown.
  EXPECT_TRUE(steps[0]["note"].get<std::string>().starts_with("Есть, отклик ")) << steps[0];
  EXPECT_TRUE(steps[0]["note"].get<std::string>().ends_with(" мс"));
  EXPECT_EQ(steps[1], (json{{"id", "sub"}, {"note", "Активна"}, {"ok", true}, {"title", "Подписка"}}));
  EXPECT_EQ(steps[2]["ok"], true);
  EXPECT_TRUE(steps[2]["note"].get<std::string>().starts_with("Нидерланды отвечает, ")) << steps[2];
  EXPECT_EQ(steps[3], (json{{"id", "sites"},
                            {"note", "VPN выключен: включите и проверьте ещё раз"},
                            {"ok", nullptr},
                            {"title", "Сайты через VPN"}}));
  EXPECT_EQ(answer["hint"], "Всё в порядке. Если что-то не открывается, отправьте журнал, мы посмотрим.");
  // nlohmann::json keeps object keys sorted, so "hint" comes before "steps".
  EXPECT_EQ(answer.begin().key(), "hint");
  EXPECT_EQ(refresh_->refreshes.load(), 1);
  EXPECT_TRUE(site_.targets().empty());
}

TEST_F(Diagnostics, FailedChecksGiveTheirNotesAndTheFirstFailureChoosesTheHint) {
  targets_.ru_site_host = "127.0.0.1";
  // Both internet probes now hit ports where nothing listens, and the empty server list fails the
  // server step. The hint follows the internet step because it is the first failure.
  targets_.ru_site_port = targets_.resolver_port;  // nothing listens on either
  refresh_->failure = "Сначала войдите";
  save_servers(dir_, {});
  start();
  set(ConnState::error, std::nullopt);
  const json answer = diagnose();
  const json& steps = answer["steps"];
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0]["note"], "Нет соединения. Проверьте Wi‑Fi или кабель.");
  // U+2011 is the non-breaking hyphen, so "Wi‑Fi" is not split across lines.
  EXPECT_NE(steps[0]["note"].get<std::string>().find("\u2011"), std::string::npos);
  EXPECT_EQ(steps[0]["ok"], false);
  EXPECT_EQ(steps[1]["note"], "Сначала войдите");
  EXPECT_EQ(steps[2]["note"], "Ни один сервер не ответил");
  EXPECT_TRUE(steps[3]["ok"].is_null());
  EXPECT_EQ(answer["hint"], "Сначала нужен интернет без VPN.");
}

// An expiry equal to the clock still counts as active and shows the date in UTC; one second
// earlier counts as ended and also chooses the hint.
TEST_F(Diagnostics, SubscriptionEndDecidesItsNote) {
  start();
  set(ConnState::off, std::nullopt, kNow);
  EXPECT_EQ(diagnose()["steps"][1]["note"], "Активна до 13.12.2026");
  set(ConnState::off, std::nullopt, kNow - 1);
  const json expired = diagnose();
  EXPECT_EQ(expired["steps"][1]["note"], "Закончилась. Продлите во вкладке «Подписка».");
  EXPECT_EQ(expired["hint"], "Продлите подписку во вкладке «Подписка».");
}

// In TUN mode a dns step appears before sites, and the site request reaches site_ directly by its
// path. A .invalid host never resolves, and a 503 answer fails the sites step.
TEST_F(Diagnostics, ConnectedInTunModeChecksNamesAndTheSiteWithTheSharedClient) {
  start();
  set(ConnState::on, Mode::tun);
  json answer = diagnose();
  EXPECT_EQ(ids(answer), (std::vector<std::string>{"internet", "sub", "server", "dns", "sites"}));
  const json& steps = answer["steps"];
  EXPECT_EQ(steps[3],
            (json{{"id", "dns"}, {"note", "Запросы идут через VPN"}, {"ok", true}, {"title", "DNS"}}));
  EXPECT_EQ(
      steps[4],
      (json{
          {"id", "sites"}, {"note", "video.test открывается"}, {"ok", true}, {"title", "Сайты через VPN"}}));
  // While connected the latencies come from the core, which does not run here.
  EXPECT_EQ(steps[2]["ok"], false);
  EXPECT_EQ(answer["hint"],
            "Серверы не отвечают: возможно, мешает защита провайдера. Попробуйте другой сервер или отправьте "
            "журнал.");
  EXPECT_EQ(site_.targets(), std::vector<std::string>{"/generate_204"});

  targets_.search_host = "no-such-host.invalid";
  site_.status = 503;
  answer = diagnose();
  EXPECT_EQ(answer["steps"][3]["note"], "Имена сайтов не определяются");
  // The failure note names the 10-second limit even though the site did answer, with 503.
  EXPECT_EQ(answer["steps"][4]["note"], "video.test не открылся за 10 с");
  EXPECT_EQ(answer["steps"][4]["ok"], false);
}

// A reconnecting state still runs the sites check. 399 is the last status that passes and 400 is
// the first that fails.
TEST_F(Diagnostics, SiteStatusBelow400Passes) {
  start();
  set(ConnState::reconnecting, Mode::tun);
  for (const auto& [status, ok] : std::vector<std::pair<int, bool>>{{204, true}, {399, true}, {400, false}}) {
    site_.status = status;
    EXPECT_EQ(diagnose()["steps"][4]["ok"], ok) << status;
  }
}

// The answer's status decides, once its head has come: a large body or one that stops coming
// changes nothing (reading it would fail the step at the size cap or at the time-out).
TEST_F(Diagnostics, SiteAnswerCountsWithoutItsBody) {
  start();
  set(ConnState::on, Mode::tun);
  site_.status = 200;
  site_.body_bytes = 100000;
  EXPECT_EQ(diagnose()["steps"][4]["ok"], true);
  site_.body_bytes = 0;
  site_.stall_body = true;
  EXPECT_EQ(diagnose()["steps"][4]["ok"], true);
  site_.status = 404;
  EXPECT_EQ(diagnose()["steps"][4]["ok"], false);

  // A second server takes the App's proxy port; in proxy mode there is no dns step, so sites is at
  // index 3.
  LocalServer mixed("127.0.0.1", app_->proxy_port);
  // Stops the test if the port could not be bound, rather than probing some other listener.
  ASSERT_EQ(mixed.port(), app_->proxy_port);
  set(ConnState::on, Mode::proxy);
  mixed.status = 200;
  mixed.stall_body = true;
  EXPECT_EQ(diagnose()["steps"][3]["ok"], true);
  mixed.stall_body = false;
  mixed.body_bytes = 100000;
  EXPECT_EQ(diagnose()["steps"][3]["ok"], true);
}

TEST_F(Diagnostics, ConnectedInProxyModeFetchesTheSiteThroughTheCoresMixedPort) {
  start();
  // The stand-in for the core's mixed port: an HTTP proxy gets the request in absolute form.
  LocalServer mixed("127.0.0.1", app_->proxy_port);
  ASSERT_EQ(mixed.port(), app_->proxy_port);
  set(ConnState::on, Mode::proxy);
  const json answer = diagnose();
  EXPECT_EQ(ids(answer), (std::vector<std::string>{"internet", "sub", "server", "sites"}));
  EXPECT_EQ(answer["steps"][3]["ok"], true) << answer.dump(1);
  // The proxy receives the full URL as its target, which proves an absolute-form proxy request;
  // site_ itself is never contacted.
  EXPECT_EQ(mixed.targets(), std::vector<std::string>{targets_.sites_url});
  EXPECT_TRUE(site_.targets().empty());
}

// b and c tie at 80, and b wins because it comes earlier in the list. A null latency and a key
// that is not in the list are both ignored, and an empty list gives nullopt.
TEST(DiagnosticsParts, FastestServerPrefersTheEarliestOnATieAndIgnoresUnlistedKeys) {
  auto server = [](std::string key) {
    Server s;
    s.key = key;
    s.name = "name-" + key;
    return s;
  };
  const std::vector<Server> servers = {server("a"), server("b"), server("c"), server("d")};
  EXPECT_EQ(fastest_server(servers, {{"a", 120}, {"b", 80}, {"c", 80}, {"d", std::nullopt}}),
            std::make_pair(std::string("name-b"), 80u));
  EXPECT_EQ(fastest_server(servers, {{"gone", 1}, {"d", std::nullopt}}), std::nullopt);
  EXPECT_EQ(fastest_server({}, {{"a", 5}}), std::nullopt);
}

TEST(DiagnosticsParts, HintFollowsTheFirstStepThatFailed) {
  // A JSON null becomes std::nullopt, so a step can be passed, failed or not run.
  auto steps = [](std::vector<std::pair<std::string, json>> list) {
    json out = json::array();
    for (auto& [id, ok] : list)
      out.push_back(
          check_item(id, "t", ok.is_null() ? std::nullopt : std::optional<bool>(ok.get<bool>()), "n"));
    return out;
  };
  // The first false decides, so the internet failure wins over the subscription failure. A null
  // step is not a failure, so steps that are all true or null give the all-well hint.
  EXPECT_EQ(diag_hint(steps({{"internet", false}, {"sub", false}})), "Сначала нужен интернет без VPN.");
  EXPECT_EQ(diag_hint(steps(
                {{"internet", true}, {"sub", true}, {"server", true}, {"dns", false}, {"sites", true}})),
            "Похоже, мешает защита провайдера. Попробуйте другой сервер или отправьте журнал, мы посмотрим.");
  EXPECT_EQ(diag_hint(steps({{"internet", true}, {"sites", nullptr}})),
            "Всё в порядке. Если что-то не открывается, отправьте журнал, мы посмотрим.");
}

TEST(DiagnosticsParts, LocalDateFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 0 is the epoch start. The int64 maximum is beyond any date that can be formatted, so it gives
  // nullopt.
  EXPECT_EQ(format_local_date(0), "01.01.1970");
  EXPECT_EQ(format_local_date(kNow), "13.12.2026");
  EXPECT_EQ(format_local_date(std::nullopt), std::nullopt);
  EXPECT_EQ(format_local_date(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

}  // namespace
}  // namespace rvpn::testing
