#include "core_proc.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>

#include "../async_test_util.h"
#include "async/runtime.h"
#include "async/watch.h"
#include "service_test_env.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CoreSandbox;

class CoreControl : public ::testing::Test {
 protected:
  CoreControl() : runtime_(2, 2) { runtime_.start(); }

  Result<void> start(const Request::Start& req) {
    return runtime_.block_on(start_core(state_, box_.paths, req, timing_));
  }
  template <typename F>
  auto locked(F f) {
    return runtime_.block_on(
        [](SharedCoreState s, F fn) -> boost::asio::awaitable<decltype(fn(std::declval<CoreState&>()))> {
          auto g = co_await s->lock();
          co_return fn(*g);
        }(state_, std::move(f)));
  }
  bool running() {
    return locked([](CoreState& s) { return core_running(s); });
  }
  pid_t pid() {
    return locked([](CoreState& s) { return s.child ? s.child->pid() : -1; });
  }
  void stop() { runtime_.block_on(shutdown_core(state_)); }

  Runtime runtime_;
  CoreSandbox box_;
  SharedCoreState state_ = std::make_shared<GuardedCoreState>();
  CoreTiming timing_{.start_check = 300ms};
};

// Every file the service keeps between starts, by its path in the data folder: the rule sets, the
// configuration and anything left beside them (not the log and cache, which the core writes). A
// short content stands as it is, a longer one by its size and hash.
std::map<std::string, std::string> kept_files(const ServicePaths& paths) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(paths.data_dir)) {
    if (e.path() == paths.log_file || e.path() == paths.cache_file) continue;
    std::string content = e.is_regular_file() ? testing::read_file(e.path()) : "(folder)";
    if (content.size() > 32)
      content = std::to_string(content.size()) + " bytes, hash " +
                std::to_string(std::hash<std::string>{}(content));
    files[fs::relative(e.path(), paths.data_dir).string()] = std::move(content);
  }
  return files;
}

TEST_F(CoreControl, StartInstallsPrivateFilesAndRunsTheCore) {
  testing::write_file(box_.paths.log_file, "old log of an earlier run\n");
  ASSERT_TRUE(start(box_.start(true)).ok());
  EXPECT_TRUE(running());
  EXPECT_TRUE(locked([](CoreState& s) { return s.keep_alive && s.restarts == 0; }));
  EXPECT_EQ(testing::read_file(box_.paths.rules_dir / "geoip-ru.srs"), "ip");
  EXPECT_EQ(testing::read_file(box_.paths.rules_dir / "geosite-category-ru.srs"), "site-set");
  // The configuration is the sanitised rewrite, pretty-printed, pointing at the service's files.
  std::string config = testing::read_file(box_.paths.config_file);
  EXPECT_FALSE(config.ends_with("\n"));
  auto json = nlohmann::json::parse(config);
  EXPECT_EQ(config, json.dump(2));
  EXPECT_EQ(json["log"]["output"], box_.paths.log_file.string());
  EXPECT_EQ(json["route"]["rule_set"][0]["path"],
            (box_.paths.rules_dir / "geosite-category-ru.srs").string());
  EXPECT_EQ(testing::read_file(box_.paths.log_file).find("old log"), std::string::npos);
  for (const fs::path& p : {box_.paths.data_dir, box_.paths.rules_dir})
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all) << p;
  for (const fs::path& p : {box_.paths.config_file, box_.paths.rules_dir / "geoip-ru.srs"})
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write) << p;

  // A second start replaces the running core.
  pid_t first = pid();
  ASSERT_TRUE(start(box_.start(false)).ok());
  EXPECT_NE(pid(), first);
  EXPECT_NE(::kill(first, 0), 0);  // ended and reaped
  EXPECT_FALSE(locked([](CoreState& s) { return s.keep_alive; }));

  stop();
  EXPECT_FALSE(running());
}

TEST_F(CoreControl, FailuresBeforeTheLaunchLeaveTheRunningCoreAlone) {
  ASSERT_TRUE(start(box_.start(true)).ok());
  const pid_t before = pid();
  struct Case {
    std::string name;
    Request::Start request;
    std::string error;
  };
  const auto files_before = kept_files(box_.paths);
  Request::Start bad_base64 = box_.start(true);
  // The first pair would replace a rule set of the running core.
  bad_base64.rule_sets = {{"geoip-ru", base64_encode("changed")},
                          {"first", base64_encode("1")},
                          {"second", "QUJ"},
                          {"third", "QQ=="}};
  Request::Start bad_bits = box_.start(true);
  bad_bits.rule_sets = {{"bits", "QR=="}};
  Request::Start rejected = box_.start(true);
  rejected.config = R"({"inbounds":[{"type":"mixed","tag":"mixed-in"}]})";
  const Case cases[] = {
      {"base64 without padding", bad_base64, "список second: не base64"},
      {"base64 with unused bits set", bad_bits, "список bits: не base64"},
      {"refused configuration", rejected, "служба запускает только режим TUN"},
  };
  for (const auto& c : cases) {
    Result<void> r = start(c.request);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(pid(), before) << c.name;
    EXPECT_TRUE(running()) << c.name;
    EXPECT_TRUE(locked([](CoreState& s) { return s.keep_alive; })) << c.name;
    // Nothing of the failed start stays, and the running core's files are untouched: it reads its
    // rule sets while it runs, and a relaunch reads them and the configuration again.
    EXPECT_EQ(kept_files(box_.paths), files_before) << c.name;
  }
}

TEST_F(CoreControl, BadTagsAreSkippedWithoutFailingTheStart) {
  Request::Start req = box_.start(false);
  for (const std::string& tag :
       std::vector<std::string>{"../escape", "a/b", "", std::string(65, 'a'), "dot.ted"})
    req.rule_sets.push_back({tag, base64_encode("x")});
  ASSERT_TRUE(start(req).ok());
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(box_.paths.rules_dir)) ++files;
  EXPECT_EQ(files, 2u);
  EXPECT_FALSE(fs::exists(box_.paths.data_dir / "escape.srs"));
}

// The names in the rules folder.
std::set<std::string> rule_files(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST_F(CoreControl, RulesFolderKeepsOnlyTheRuleSetsOfTheLatestStart) {
  // The configuration names the sandbox's two rule sets; the core needs their files.
  Request::Start first = box_.start(true);
  first.rule_sets.push_back({"extra-a", base64_encode("a")});
  ASSERT_TRUE(start(first).ok());
  // Left by earlier runs: a rule set no start names any more and a write that never finished.
  testing::write_file(box_.paths.rules_dir / "old.srs", "o");
  testing::write_file(box_.paths.rules_dir / "geoip-ru.srs.tmp-a1B2c3", "t");
  const std::set<std::string> before = rule_files(box_.paths.rules_dir);

  // Left by a run that ended inside a start: a staging folder with a start's files in it.
  fs::create_directories(box_.paths.data_dir / "staging" / "rules");
  testing::write_file(box_.paths.data_dir / "staging" / "rules" / "half.srs", "h");

  // A start that fails before its launch removes nothing: the running core still uses those files.
  Request::Start failing = box_.start(true);
  failing.rule_sets = {{"new-set", base64_encode("n")}, {"bad", "QUJ"}};
  ASSERT_FALSE(start(failing).ok());
  EXPECT_EQ(rule_files(box_.paths.rules_dir), before);
  EXPECT_FALSE(fs::exists(box_.paths.data_dir / "staging"));

  Request::Start next = box_.start(true);
  next.rule_sets.push_back({"extra-b", base64_encode("b")});
  next.rule_sets.push_back({"a/b", "QQ=="});  // skipped, as ever
  Result<void> r = start(next);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(rule_files(box_.paths.rules_dir),
            (std::set<std::string>{"extra-b.srs", "geoip-ru.srs", "geosite-category-ru.srs"}));
  EXPECT_TRUE(running());
}

TEST_F(CoreControl, FailedStartsLeaveNoFilesOfTheirOwn) {
  ASSERT_TRUE(start(box_.start(true)).ok());
  const pid_t before = pid();
  const auto files_before = kept_files(box_.paths);
  // Starts that each write many rule sets of their own names and then fail on the last pair.
  for (int round = 0; round < 3; ++round) {
    Request::Start req = box_.start(true);
    for (std::size_t i = req.rule_sets.size(); i + 1 < kMaxRuleSets; ++i)
      req.rule_sets.push_back({"r" + std::to_string(round) + "-" + std::to_string(i), "QQ=="});
    req.rule_sets.push_back({"last", "QUJ"});
    Result<void> r = start(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "список last: не base64");
    EXPECT_EQ(kept_files(box_.paths).size(), files_before.size()) << round;
  }
  EXPECT_EQ(kept_files(box_.paths), files_before);
  EXPECT_EQ(pid(), before);

  // The next good start installs its own files, and only those.
  Request::Start next = box_.start(true);
  next.rule_sets.push_back({"extra", base64_encode("e")});
  Result<void> r = start(next);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(rule_files(box_.paths.rules_dir),
            (std::set<std::string>{"extra.srs", "geoip-ru.srs", "geosite-category-ru.srs"}));
  EXPECT_FALSE(fs::exists(box_.paths.data_dir / "staging"));
  EXPECT_TRUE(running());
}

TEST_F(CoreControl, AStartWithMoreRuleSetsThanTheLimitIsRefused) {
  ASSERT_TRUE(start(box_.start(true)).ok());
  const pid_t before = pid();
  const std::set<std::string> installed = rule_files(box_.paths.rules_dir);
  auto with_sets = [&](std::size_t count) {
    Request::Start req = box_.start(true);
    for (std::size_t i = req.rule_sets.size(); i < count; ++i)
      req.rule_sets.push_back({"set-" + std::to_string(i), "QQ=="});
    return req;
  };
  Result<void> refused = start(with_sets(kMaxRuleSets + 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "слишком много списков: 1025 (не больше 1024)");
  EXPECT_EQ(pid(), before);
  EXPECT_EQ(rule_files(box_.paths.rules_dir), installed);

  Result<void> at_limit = start(with_sets(kMaxRuleSets));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(rule_files(box_.paths.rules_dir).size(), kMaxRuleSets);
}

TEST_F(CoreControl, MissingCoreEndsThePreviousOneAndNamesItsPath) {
  ASSERT_TRUE(start(box_.start(true)).ok());
  const pid_t before = pid();
  const auto files_before = kept_files(box_.paths);
  fs::remove(box_.dir.path() / "bin" / "sing-box");
  // A start with a configuration and rule sets of its own.
  Request::Start req = box_.start(true);
  const std::string port = ":" + std::to_string(box_.api_port);
  req.config.replace(req.config.find(port), port.size(), ":" + std::to_string(box_.api_port + 1));
  req.rule_sets = {{"geoip-ru", base64_encode("new")}, {"extra", base64_encode("new")}};
  Result<void> r = start(req);
  ASSERT_FALSE(r.ok());
  // The files of the start whose core could not launch are gone; the previous start's are back.
  EXPECT_EQ(kept_files(box_.paths), files_before);
  const std::string prefix =
      "не запустилось ядро (" + (box_.dir.path() / "bin" / "sing-box").string() + "): ";
  EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
  EXPECT_NE(::kill(before, 0), 0);
  EXPECT_FALSE(locked([](CoreState& s) { return s.keep_alive || s.child.has_value(); }));
}

TEST_F(CoreControl, CoreThatExitsDuringTheCheckFailsTheStartWithItsLog) {
  box_.scenario({{"start_exit", {{"code", 1}, {"log", {"FATAL[0000] start service: boom"}}}}});
  // The check ends once the core has exited, however slowly it starts.
  timing_.start_check_wait = [this]() -> boost::asio::awaitable<void> {
    for (;;) {
      {
        auto g = co_await state_->lock();
        if (!g->child || g->child->state() != ProcessState::running) co_return;
      }
      co_await testing::sleep_for(10ms);
    }
  };
  Result<void> r = start(box_.start(true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ядро остановилось при запуске");
  EXPECT_NE(read_log_tail(box_.paths.log_file).find("boom"), std::string::npos);
  EXPECT_FALSE(locked([](CoreState& s) { return s.keep_alive || s.child.has_value(); }));
}

// The start check held at a gate: what other requests see and do while a start waits.
class GatedStart : public CoreControl {
 protected:
  GatedStart() {
    // The n-th start check to arrive passes once the gate has reached n.
    timing_.start_check_wait = [this]() -> boost::asio::awaitable<void> {
      const int ticket = ++tickets_;
      auto rx = gate_.subscribe();
      co_await rx.wait_for([ticket](int open) { return open >= ticket; });
    };
  }
  std::future<Result<void>> start_async(const Request::Start& req) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto fut = done->get_future();
    runtime_.spawn([this, req, done]() -> boost::asio::awaitable<void> {
      done->set_value(co_await start_core(state_, box_.paths, req, timing_));
    });
    return fut;
  }
  // Waits until a core launched after `previous` is in the state.
  void wait_launched(pid_t previous) {
    ASSERT_TRUE(testing::eventually([&] {
      pid_t p = pid();
      return p != -1 && p != previous;
    }));
  }
  Watch<int> gate_{0};
  std::atomic<int> tickets_{0};
};

TEST_F(GatedStart, StatusDuringTheCheckSeesTheNewCore) {
  auto started = start_async(box_.start(true));
  wait_launched(-1);
  EXPECT_TRUE(running());
  EXPECT_EQ(locked([](CoreState& s) { return s.restarts; }), 0u);
  EXPECT_FALSE(locked([](CoreState& s) { return s.keep_alive; }));  // not before the check passed
  gate_.send(1);
  ASSERT_TRUE(started.get().ok());
  EXPECT_TRUE(locked([](CoreState& s) { return s.keep_alive; }));
}

TEST_F(GatedStart, StopDuringTheCheckFailsTheStart) {
  auto started = start_async(box_.start(true));
  wait_launched(-1);
  stop();
  gate_.send(1);
  Result<void> r = started.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ядро остановилось при запуске");
  EXPECT_FALSE(running());
}

TEST_F(GatedStart, OverlappingStartsBothSucceedAndTheLaterKeepAliveStands) {
  auto first = start_async(box_.start(true));
  wait_launched(-1);
  const pid_t first_pid = pid();
  auto second = start_async(box_.start(false));
  wait_launched(first_pid);
  EXPECT_NE(::kill(first_pid, 0), 0);
  ASSERT_TRUE(testing::eventually([&] { return tickets_ == 2; }));
  gate_.send(1);  // the first check finds the second core alive
  ASSERT_TRUE(first.get().ok());
  EXPECT_TRUE(locked([](CoreState& s) { return s.keep_alive; }));
  gate_.send(2);  // the later check's keep_alive stands
  ASSERT_TRUE(second.get().ok());
  EXPECT_TRUE(running());
  EXPECT_FALSE(locked([](CoreState& s) { return s.keep_alive; }));
}

// Runs supervisor cycles until the core has exited and the cycle has dealt with it.
class Supervisor : public CoreControl {
 protected:
  // The crashing cores live half a second; the check right after the launch always finds them.
  Supervisor() { timing_.start_check = 0ms; }
  void cycle_after_exit() {
    ASSERT_TRUE(testing::eventually([&] {
      return locked([](CoreState& s) { return s.child && s.child->state() == ProcessState::exited; });
    }));
    runtime_.block_on(supervise_once(state_, box_.paths, timing_));
  }
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(Supervisor, RestartsFiveTimesInAWindowThenLeavesTheCoreDown) {
  timing_.now = [this] { return now_; };
  box_.scenario({{"crash", {{"after_s", 0.5}, {"code", 2}}}});
  ASSERT_TRUE(start(box_.start(true)).ok());
  for (std::uint32_t i = 1; i <= 5; ++i) {
    now_ += 1s;
    cycle_after_exit();
    EXPECT_EQ(locked([](CoreState& s) { return s.restarts; }), i);
    EXPECT_TRUE(locked([](CoreState& s) { return s.child.has_value() && s.keep_alive; }));
  }
  now_ += 1s;
  cycle_after_exit();  // the sixth exit within 60 s
  EXPECT_FALSE(running());
  EXPECT_EQ(locked([](CoreState& s) { return s.restarts; }), 5u);
  EXPECT_FALSE(locked([](CoreState& s) { return s.keep_alive || s.child.has_value(); }));
}

TEST_F(Supervisor, AStartAfterRestartsBeginsANewCountAndWindow) {
  timing_.now = [this] { return now_; };
  box_.scenario({{"crash", {{"after_s", 0.5}, {"code", 2}}}});
  ASSERT_TRUE(start(box_.start(true)).ok());
  for (int i = 0; i < 5; ++i) {
    now_ += 1s;
    cycle_after_exit();
  }
  ASSERT_EQ(locked([](CoreState& s) { return s.restarts; }), 5u);  // the window is full
  ASSERT_TRUE(start(box_.start(true)).ok());
  EXPECT_EQ(locked([](CoreState& s) { return s.restarts; }), 0u);
  // Still within 60 s of the five restarts, the new core is restarted all the same.
  now_ += 1s;
  cycle_after_exit();
  EXPECT_EQ(locked([](CoreState& s) { return s.restarts; }), 1u);
  EXPECT_TRUE(locked([](CoreState& s) { return s.child.has_value() && s.keep_alive; }));
  stop();
}

TEST_F(Supervisor, RestartsOlderThanTheWindowNoLongerCount) {
  timing_.now = [this] { return now_; };
  box_.scenario({{"crash", {{"after_s", 0.4}, {"code", 2}}}});
  ASSERT_TRUE(start(box_.start(true)).ok());
  for (std::uint32_t i = 1; i <= 7; ++i) {
    now_ += 20s;  // at most three restarts fall in any 60 s
    cycle_after_exit();
    EXPECT_EQ(locked([](CoreState& s) { return s.restarts; }), i);
  }
  stop();
}

TEST_F(Supervisor, ExitWithKeepAliveOffIsReapedAndNotRestarted) {
  box_.scenario({{"crash", {{"after_s", 0.4}, {"code", 2}}}});
  ASSERT_TRUE(start(box_.start(false)).ok());
  cycle_after_exit();
  EXPECT_FALSE(locked([](CoreState& s) { return s.child.has_value(); }));
  EXPECT_EQ(locked([](CoreState& s) { return s.restarts; }), 0u);
}

TEST(LogTail, KeepsTheLastBytesAndRepairsACutCharacter) {
  testing::TempDir dir;
  const fs::path log = dir.path() / "core.log";
  EXPECT_EQ(read_log_tail(log), "");  // absent
  struct Case {
    std::string content;
    std::string tail;
  };
  const std::string a8000(8000, 'a');
  const Case cases[] = {
      {"", ""},
      {a8000, a8000},
      {"b" + a8000, a8000},  // 8001 bytes lose the first
      // A tail that begins inside a two-byte letter starts with one U+FFFD.
      {"Ж" + std::string(7999, 'c'), "\xEF\xBF\xBD" + std::string(7999, 'c')},
      {"x\xFF" + std::string(10, 'd'), "x\xEF\xBF\xBD" + std::string(10, 'd')},
  };
  for (const auto& c : cases) {
    testing::write_file(log, c.content);
    EXPECT_EQ(read_log_tail(log), c.tail) << c.content.size();
  }
}

}  // namespace
}  // namespace rvpn
