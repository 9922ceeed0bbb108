// Connect and disconnect paths: the sign-in check, the account refresh, core start failures and TUN
// mode through a scripted service.
#include <sys/stat.h>

#include <fstream>

#include "../unit/app/scripted_service.h"
#include "engine/core_failure.h"
#include "engine_fixture.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;

class Connection : public testing::EngineFixture {
 protected:
  // Shortens the core start check to 300 ms, then applies any further setup the test passes in.
  void start_fast(std::function<void(AppInit&)> more = {}) {
    start([&](AppInit& init) {
      init.engine.core_start_check = std::chrono::milliseconds(300);
      if (more) more(init);
    });
  }
  // Replaces the core with a shell script (for logs the stand-in cannot write).
  void core_script(const std::string& body) {
    // The old file is removed first so the script is written to a new file, then made executable
    // for the owner.
    const fs::path p = core::executable_path(bin_);
    fs::remove(p);
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // Reads the status without waiting and dereferences the result, so it expects nothing to hold
  // the status at that moment.
  ConnStatus conn() { return *app->conn.try_read(); }
};

TEST_F(Connection, WithoutSubscriptionLinkNothingHappens) {
  // A token but an empty subscription link counts as not signed in.
  save_account(data_, Account{"token", "", "", ""});
  start_fast();
  auto r = run(app->connect());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Сначала войдите");
  // Nothing changed: a default status, no events sent to the page and no call to the back end.
  EXPECT_EQ(conn(), ConnStatus{});
  EXPECT_TRUE(shell->events().empty());
  EXPECT_EQ(backend->refreshes + backend->fails + backend->connects, 0);
}

TEST_F(Connection, RefreshFailuresUseCachedServersUnlessTheSubscriptionSaysNo) {
  struct Case {
    const char* failure;
    bool cached;
    bool connects;
  };
  // A network failure connects only when servers are cached; device limit, a missing subscription
  // and an empty one stop the connect even with a cache.
  const Case cases[] = {
      {"Нет соединения с сервером. Проверьте интернет.", true, true},
      {"Нет соединения с сервером. Проверьте интернет.", false, false},
      {"Достигнут лимит устройств", true, false},
      {"Подписка не найдена: 404", true, false},
      {"В подписке нет серверов", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failure) + (c.cached ? " (cached)" : ""));
    // An empty saved list stands for having no cached servers.
    if (!c.cached) save_servers(data_, {});
    backend->refresh_failure = c.failure;
    start_fast();
    auto r = run(app->connect());
    EXPECT_EQ(r.ok(), c.connects);
    if (c.connects) {
      EXPECT_EQ(conn().status, ConnState::on);
      EXPECT_EQ(backend->connects, 1);
      run(app->disconnect());
    } else {
      EXPECT_EQ(r.error(), c.failure);
      EXPECT_EQ(conn().status, ConnState::error);
      EXPECT_EQ(conn().error, c.failure);
      EXPECT_FALSE(conn().mode.has_value());
      EXPECT_EQ(backend->fails, 1);
      // The page saw the status pass through connecting to error, with nothing in between.
      EXPECT_EQ(shell->statuses(), (std::vector<std::string>{"connecting", "error"}));
    }
    // TearDown then SetUp gives each case a new engine and data folder.
    TearDown();
    SetUp();
  }
}

TEST_F(Connection, AFailedRefreshLeavesTheRunningCoreAlone) {
  start_fast();
  ASSERT_TRUE(run(app->connect()).ok());
  const pid_t core = core_pid();
  // The second connect's refresh fails with a subscription verdict while the first core is still
  // running.
  backend->refresh_failure = "Достигнут лимит устройств";
  ASSERT_FALSE(run(app->connect()).ok());
  EXPECT_EQ(conn().status, ConnState::error);
  EXPECT_EQ(core_pid(), core);
  EXPECT_FALSE(testing::process_gone(core));
  EXPECT_TRUE(testing::proxy_names(app->proxy_port));
  EXPECT_EQ(backend->connects, 1);
  EXPECT_EQ(backend->fails, 1) << "a connect from on that fails still counts";
  run(app->disconnect());
  EXPECT_TRUE(testing::process_gone(core));
  EXPECT_EQ(backend->usage_reports, 0) << "the connection was in error, not active";
}

TEST_F(Connection, CoreStartFailuresBecomeAdviceAndDetail) {
  const std::string stopped = "ядро остановилось при запуске";
  struct Case {
    const char* name;
    std::string scenario;  // for the stand-in core; "" when `script` replaces it
    std::string script;
    std::string error;
    std::string detail;
  };
  // Each case gives the advice and the detail; the detail is the stopped text, then ": " and the
  // chosen log line with trailing spaces removed, so "ERROR  dns: bad server  " becomes "...:
  // ERROR  dns: bad server". An empty, missing or non-UTF-8 log leaves just the stopped text.
  const Case cases[] = {
      {"port in use",
       R"({"start_exit": {"log": ["INFO starting", "FATAL[0000] start service: listen tcp 127.0.0.1:12080: bind: address already in use"]}})",
       "", std::string(kAdvicePortInUse),
       stopped + ": FATAL[0000] start service: listen tcp 127.0.0.1:12080: bind: address already in use"},
      {"generic ERROR line", R"({"start_exit": {"log": ["ERROR  dns: bad server  "]}})", "",
       std::string(kAdviceGeneric), stopped + ": ERROR  dns: bad server"},
      {"empty log", R"({"start_exit": {"log": []}})", "", std::string(kAdviceGeneric), stopped},
      {"log missing", "", "exit 1", std::string(kAdviceGeneric), stopped},
      {"log not UTF-8", "", "printf 'FATAL address already in use \\377\\n' > \"$5/core.log\"; exit 1",
       std::string(kAdviceGeneric), stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.script.empty()) core_script(c.script);
    if (!c.scenario.empty()) write_scenario(c.scenario);
    // The check ends once the core has exited, however slowly the machine starts it.
    start_fast([](AppInit& init) {
      // Polls every 10 ms until the core has exited instead of waiting a fixed time.
      init.engine.core_start_check_wait = [](const ChildProcess& core) -> boost::asio::awaitable<void> {
        while (core.running()) co_await testing::sleep_for(std::chrono::milliseconds(10));
      };
    });
    auto r = run(app->connect());
    ASSERT_FALSE(r.ok());
    // The returned error is the advice and the detail joined by a newline; the status keeps them
    // in separate fields.
    EXPECT_EQ(r.error(), c.error + "\n" + c.detail);
    EXPECT_EQ(conn().status, ConnState::error);
    EXPECT_EQ(conn().error, c.error);
    EXPECT_EQ(conn().detail, c.detail);
    // -1 means no core is held after the failure.
    EXPECT_EQ(core_pid(), -1);
    EXPECT_FALSE(testing::proxy_names(app->proxy_port));
    EXPECT_EQ(backend->fails, 1);
    EXPECT_EQ(shell->events_named("state").back()["conn"]["detail"], c.detail);
    TearDown();
    SetUp();
  }
}

TEST_F(Connection, AMissingCoreProgramNamesItsPath) {
  // With the core program deleted, the start fails before any log exists.
  fs::remove(core::executable_path(bin_));
  start_fast();
  auto r = run(app->connect());
  ASSERT_FALSE(r.ok());
  // The error quotes the program's path and the system's error text.
  EXPECT_EQ(r.error(), "Не запустилось ядро (" + core::executable_path(bin_).string() +
                           "): No such file or directory (os error 2)");
  EXPECT_EQ(conn().detail, "");
}

TEST_F(Connection, AnUnwritableConfigurationGivesTheSystemsErrorText) {
  // The temporary file the configuration is written through cannot be created.
  fs::create_directories(data_ / "config.json.tmp");
  start_fast();
  auto r = run(app->connect());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "настройки ядра: Is a directory (os error 21)");
  EXPECT_EQ(conn().status, ConnState::error);
  EXPECT_EQ(core_pid(), -1);
}

TEST_F(Connection, TunModeStartsAndStopsTheServiceCore) {
  settings.mode = Mode::tun;
  settings.kill_switch = true;
  // The scripted service reads `reply` by reference, so assigning it later changes later answers.
  std::string reply = R"({"ok":true,"running":false,"error":"","restarts":0,"log":""})"
                      "\n";
  testing::ScriptedService svc((root_ / "service.sock").string(), [&](const std::string&) { return reply; });
  svc.serve(6);
  start_fast();

  ASSERT_TRUE(run(app->connect()).ok()) << "ok with running false is a success";
  EXPECT_EQ(conn().status, ConnState::on);
  EXPECT_EQ(conn().mode, Mode::tun);
  EXPECT_EQ(core_pid(), -1);
  auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 2u);
  // A TUN connect from off first sends a stop.
  EXPECT_EQ(requests[0], "{\"cmd\":\"stop\"}\n") << "the core stop before a start from off";
  const auto start = nlohmann::json::parse(requests[1]);
  EXPECT_EQ(start["cmd"], "start");
  EXPECT_EQ(start["keep_alive"], true);
  // An empty array, since no rule sets are downloaded in this test.
  EXPECT_EQ(start["rule_sets"], nlohmann::json::array());
  const auto config = nlohmann::json::parse(start["config"].get<std::string>());
  // The log output is sent as the literal "{LOG}" rather than a local path.
  EXPECT_EQ(config["log"]["output"], "{LOG}");
  // The configuration carries the same control-API secret the App uses.
  EXPECT_EQ(config["experimental"]["clash_api"]["secret"], app->api_secret);

  run(app->disconnect());
  EXPECT_EQ(conn().status, ConnState::off);
  EXPECT_EQ(svc.requests().back(), "{\"cmd\":\"stop\"}\n");
  // Exactly one usage report once an active connection ends.
  EXPECT_EQ(backend->usage_reports, 1);

  // The same service now refuses, with a log whose last line is "FATAL tun".
  reply =
      R"({"ok":false,"running":false,"error":"configure tun interface: access is denied","restarts":0,"log":"x\nFATAL tun"})"
      "\n";
  auto r = run(app->connect());
  ASSERT_FALSE(r.ok());
  // The TUN advice, then the service's error text joined by ": " to the log line "FATAL tun"; the
  // log's first line "x" does not appear.
  EXPECT_EQ(r.error(), std::string(kAdviceTun) + "\nconfigure tun interface: access is denied: FATAL tun");
  // The failed connect's stop and start take the count from three to five.
  EXPECT_EQ(svc.requests().size(), 5u);
}

TEST_F(Connection, TunModeKeepsTheServiceCoreAliveWithKillSwitchOrAutoReconnect) {
  settings.mode = Mode::tun;
  testing::ScriptedService svc((root_ / "service.sock").string(), [](const std::string&) {
    return std::string(R"({"ok":true,"running":true,"error":"","restarts":0,"log":""})") + "\n";
  });
  struct Case {
    bool kill_switch;
    bool auto_reconnect;
    bool keep_alive;
  };
  // keep_alive is true when the kill switch or auto-reconnect is on, false only with both off.
  const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  svc.serve(3 * static_cast<int>(std::size(cases)));  // stop and start for each connect, stop to disconnect
  start_fast();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("kill switch ") + (c.kill_switch ? "on" : "off") + ", auto-reconnect " +
                 (c.auto_reconnect ? "on" : "off"));
    // Settings are changed through their write lock before each connect, which reads them.
    run([&]() -> boost::asio::awaitable<void> {
      auto s = co_await app->settings.write();
      s->kill_switch = c.kill_switch;
      s->auto_reconnect = c.auto_reconnect;
    }());
    ASSERT_TRUE(run(app->connect()).ok());
    const auto start = nlohmann::json::parse(svc.requests().back());
    EXPECT_EQ(start["cmd"], "start");
    EXPECT_EQ(start["keep_alive"], c.keep_alive);
    run(app->disconnect());
  }
}

TEST_F(Connection, TunModeNamesOnlyTheRuleSetsItSendsToTheService) {
  settings.mode = Mode::tun;
  settings.ru_direct = true;
  RoutingRules rules = RoutingRules::default_value();
  // Three rule sets: "small" has a one-byte file, "big" a file one byte over the limit, and "gone"
  // no file at all.
  rules.direct_rule_sets = {{"small", "/rs/small.srs"}, {"big", "/rs/big.srs"}, {"gone", "/rs/gone.srs"}};
  write_routing_json(data_, rules);
  fs::create_directories(data_ / "rules");
  std::ofstream(data_ / "rules" / "small.srs") << "A";
  // Downloaded rule sets may be larger than the service takes: such a file is not sent, so the
  // root core must not be told to read it either.
  std::ofstream(data_ / "rules" / "big.srs") << std::string(kMaxRuleSetFileBytes + 1, 'x');
  testing::ScriptedService svc((root_ / "service.sock").string(), [](const std::string&) {
    return std::string(R"({"ok":true,"running":true,"error":"","restarts":0,"log":""})") + "\n";
  });
  svc.serve(2);
  start_fast();

  ASSERT_TRUE(run(app->connect()).ok());
  const auto start = nlohmann::json::parse(svc.requests().back());
  // Only "small" is sent, as a pair of tag and base64 content; its file "A" encodes to "QQ==".
  EXPECT_EQ(start["rule_sets"], nlohmann::json::parse(R"([["small","QQ=="]])"));
  const auto config = nlohmann::json::parse(start["config"].get<std::string>());
  std::vector<std::string> named;
  for (const auto& entry : config["route"]["rule_set"]) named.push_back(entry["tag"].get<std::string>());
  EXPECT_EQ(named, std::vector<std::string>{"small"});
  EXPECT_EQ(config.dump().find("\"big\""), std::string::npos) << "no rule refers to the set left out";
}

// No scripted service listens on the socket here.
TEST_F(Connection, TunModeWithoutServiceFailsWithTheServiceText) {
  settings.mode = Mode::tun;
  start_fast();
  auto r = run(app->connect());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kServiceNotRunningText);
  EXPECT_EQ(conn().error, kServiceNotRunningText);
}

// Even from off, a disconnect sends the service a stop and broadcasts "off", but reports no usage.
TEST_F(Connection, DisconnectWhileOffStillStopsAndBroadcasts) {
  testing::ScriptedService svc((root_ / "service.sock").string(), [](const std::string&) {
    return std::string(R"({"ok":true,"running":false})") + "\n";
  });
  svc.serve();
  start_fast();
  run(app->disconnect());
  EXPECT_EQ(svc.requests(), (std::vector<std::string>{"{\"cmd\":\"stop\"}\n"}));
  EXPECT_EQ(shell->statuses(), (std::vector<std::string>{"off"}));
  EXPECT_EQ(backend->usage_reports, 0);
}

// A connect while on starts a new core and stops the first one; the back end counts only one
// connect but two refreshes.
TEST_F(Connection, ASecondConnectRestartsTheCoreAndIsNotFresh) {
  start_fast();
  ASSERT_TRUE(run(app->connect()).ok());
  const pid_t first = core_pid();
  ASSERT_TRUE(run(app->connect()).ok());
  EXPECT_NE(core_pid(), first);
  EXPECT_TRUE(testing::process_gone(first));
  EXPECT_EQ(backend->connects, 1);
  EXPECT_EQ(backend->refreshes, 2);
  EXPECT_EQ(shell->statuses(), (std::vector<std::string>{"connecting", "on", "connecting", "on"}));
  run(app->disconnect());
}

}  // namespace
}  // namespace rvpn
