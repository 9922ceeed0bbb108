// The page commands and the quit steps that reach the back-end client's visits, usage and updates.
#include <gtest/gtest.h>

#include "backend/backend_client.h"
#include "commands.h"
#include "quit.h"
#include "shell_fixture.h"

namespace rvpn::shell::testing {
namespace {

using nlohmann::json;

class BackendCommands : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    BackendEnv env;
    env.origin = "https://127.0.0.1:1";  // nothing listens: every request fails at once
    client_ = std::make_shared<BackendClient>(env);
    env_->app->set_backend(client_);
  }
  // Takes the visit slot's lock without waiting and copies out what it holds; an empty optional
  // means no visit is open.
  std::optional<Visit> open_visit() { return *client_->visits().slot.try_lock(); }
  void open() {
    auto app = env_->app;
    auto client = client_;
    // The app and the client are captured by value, so the coroutine holds its own references.
    // `run` blocks until `visit_start` has opened the visit.
    run([app, client]() -> boost::asio::awaitable<void> {
      co_await visit_start(*app, client->visits(), client->env());
    }());
  }

  std::shared_ptr<BackendClient> client_;
};

TEST_F(BackendCommands, TrackCountsTapsAndTabsOfTheOpenVisit) {
  // Before any visit is open, `track` still answers successfully, and there is nothing to count it
  // in.
  ASSERT_TRUE(call("track", {{"tab", "servers"}}).ok());
  EXPECT_FALSE(open_visit());
  open();
  auto r = call("track", {{"tab", "servers"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  // Two accepted taps on "servers" give `taps` 2, yet the tab appears once after the "home" the
  // visit starts with, so a repeated tab is not listed again.
  ASSERT_TRUE(call("track", {{"tab", "servers"}}).ok());
  // A numeric tab fails the argument check and counts as neither a tap nor a tab.
  EXPECT_FALSE(call("track", {{"tab", 5}}).ok());
  const Visit v = *open_visit();
  EXPECT_EQ(v.taps, 2u);
  EXPECT_EQ(v.tabs, (std::vector<std::string>{"home", "servers"}));
}

TEST_F(BackendCommands, UpdateInfoAnswersTheCacheAndCheckUpdateRejectsWithTheRequestText) {
  auto info = [&] {
    json out;
    // `out` is read right after `dispatch_command` returns, which relies on `update_info`
    // answering before the dispatch returns.
    EXPECT_TRUE(dispatch_command(env_, "update_info", json::object(), [&](Result<json> r) { out = *r; }));
    return out;
  };
  EXPECT_TRUE(info().is_null());
  // The origin is a closed port, so the check fails with the connection message and leaves the
  // cache empty.
  auto r = call("check_update");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Нет соединения с сервером. Проверьте интернет.");
  EXPECT_TRUE(info().is_null());
  const json cached = {{"available", true}, {"latest", "0.2.0"}};
  // Whatever is stored in the updates cache is what `update_info` returns, unchanged.
  client_->updates()->store(cached);
  EXPECT_EQ(info(), cached);

  r = call("install_update");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Нет соединения с сервером. Проверьте интернет.");
  // The failed install reaches no desktop function, and in particular there is no exit.
  EXPECT_TRUE(control_.calls().empty());
}

TEST_F(BackendCommands, QuitClosesTheVisitThenExits) {
  open();
  ASSERT_TRUE(open_visit());
  // The quit steps close the open visit first, then call exit once with code 0.
  run(quit_sequence(env_));
  EXPECT_FALSE(open_visit());
  EXPECT_EQ(control_.calls(), std::vector<std::string>{"exit 0"});
}

}  // namespace
}  // namespace rvpn::shell::testing
