/*
 * Drives the command dispatcher through `ShellFixture::call` and checks its rules. Names must
 * match exactly. Argument checks fail before a command body runs, with errors that name the
 * command. `update_info` answers before the dispatch returns. `get_state` reports the rule set's
 * time. `quit_app` answers null at once, then saves traffic and exits with code 0.
 */
#include "commands.h"

#include <sys/stat.h>

#include <fstream>

#include "shell_fixture.h"
#include "state_files.h"

namespace rvpn::shell::testing {
namespace {

using nlohmann::json;

class Commands : public ShellFixture {};

TEST_F(Commands, NamesMatchExactlyAndCaseCounts) {
  int answered = 0;
  // Each name differs from a real one by case, a trailing space or a missing underscore, or is
  // empty or unknown. Dispatch returns false and the callback never runs.
  for (const char* name : {"Get_State", "get_state ", "getstate", "", "nope"}) {
    EXPECT_FALSE(dispatch_command(env_, name, json::object(), [&](Result<json>) { ++answered; })) << name;
  }
  EXPECT_EQ(answered, 0);
}

TEST_F(Commands, ArgumentsAreCheckedBeforeTheBodyRunsAndExtraKeysIgnored) {
  // A missing value, a numeric kind, null arguments and an array of arguments are all refused
  // before `normalize` runs.
  for (const json& args : {json::object(), json{{"kind", "domain"}}, json{{"kind", 1}, {"value", "a.com"}},
                           json(nullptr), json::array()}) {
    auto r = call("normalize", args);
    ASSERT_FALSE(r.ok()) << args.dump();
    EXPECT_NE(r.error().find("normalize"), std::string::npos) << r.error();
  }
  // The extra key is ignored, and the domain comes back lower-cased.
  auto r = call("normalize", {{"kind", "domain"}, {"value", "WWW.Example.com"}, {"extra", {1, 2}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "www.example.com");
  // `set_settings` without a patch fails and calls no desktop function.
  EXPECT_FALSE(call("set_settings", json::object()).ok());
  EXPECT_TRUE(control_.calls().empty());
}

TEST_F(Commands, UpdateInfoIsAnsweredBeforeDispatchReturns) {
  bool answered = false;
  ASSERT_TRUE(dispatch_command(env_, "update_info", json::object(), [&](Result<json> r) {
    answered = true;
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
  }));
  EXPECT_TRUE(answered);
}

TEST_F(Commands, GetStateAddsTheRuleSetTime) {
  auto r = call("get_state");
  ASSERT_TRUE(r.ok()) << r.error();
  // With no `rules/.checked` file, the time is reported as 0.
  EXPECT_EQ((*r)["rules_updated_at"], 0);
  EXPECT_TRUE(r->contains("settings"));
  EXPECT_TRUE(r->contains("conn"));

  fs::create_directories(dir_ / "rules");
  std::ofstream(dir_ / "rules" / ".checked") << "";
  // Both the access and modification times are set to 1700000000 s plus 0.9 s. The answer carries
  // whole seconds only, 1700000000.
  const timespec times[2] = {{1700000000, 900000000}, {1700000000, 900000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "rules" / ".checked").c_str(), times, 0), 0);
  r = call("get_state");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["rules_updated_at"], 1700000000);
}

TEST_F(Commands, QuitAnswersAtOnceThenSavesTrafficAndExitsWithZero) {
  auto app = env_->app;
  // Sets the proxy traffic counter to 4242 under the traffic lock, so there is something for quit
  // to save.
  run([app]() -> boost::asio::awaitable<void> { (co_await app->traffic.lock())->proxy = 4242; }());
  auto r = call("quit_app");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  // The answer arrives before the exit, so the test waits for the exit record to appear.
  ASSERT_TRUE(rvpn::testing::eventually([&] { return !control_.calls().empty(); }));
  EXPECT_EQ(control_.calls(), std::vector<std::string>{"exit 0"});
  // `load_traffic` reads back from the folder what the quit steps saved.
  EXPECT_EQ(load_traffic(dir_).proxy, 4242u);
}

}  // namespace
}  // namespace rvpn::shell::testing
