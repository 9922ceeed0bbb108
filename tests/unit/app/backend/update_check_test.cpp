/*
 * Tests the update check from version parsing up to the periodic announcement task. parse_version
 * splits a version string into numbers, a release flag and a pre-release tag, and is_newer orders
 * two parsed versions. The fixture runs fetch_update_info against a fake back end and checks that
 * three things are the same JSON: the returned result, the cached UpdateState and the last
 * "update" shell event. The same UpdateState is handed to UpdateTask, whose pass() is driven by
 * hand to show that each newer version is announced once. A spawned update_task is then shown to
 * wait its first delay and poll at its period.
 */
#include "backend/update_check.h"

#include <gtest/gtest.h>

#include "../../async_test_util.h"
#include "../backend_fixture.h"
#include "fake_backend.h"

namespace rvpn {
namespace {

using nlohmann::json;
using testing::BackendTest;
using testing::Reply;

// Version endpoint that every check in this file reads from the fake back end.
constexpr const char* kVersion = "/app/api/desktop/version";

TEST(ParseVersion, SplitsNumbersAndPreRelease) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> numbers;
    bool release;
    std::string pre;
  };
  // Worked rows: an empty or non-numeric piece counts as 0, so "1..2" gives {1,0,2}. 4294967295
  // still fits a uint32 but 4294967296 yields 0. The tag starts after the first dash only, so
  // "1.2-rc-1" keeps "rc-1". A dash with nothing after it still counts as a release.
  const Case cases[] = {
      {"0.1.1-alpha", {0, 1, 1}, false, "alpha"},
      {"2.0", {2, 0}, true, ""},
      {"", {0}, true, ""},
      {"1..2", {1, 0, 2}, true, ""},
      {"1.2.", {1, 2, 0}, true, ""},
      {"1.x", {1, 0}, true, ""},
      {"+3.4294967295.4294967296", {3, 4294967295u, 0}, true, ""},
      {"1.+", {1, 0}, true, ""},
      {"1.2-rc-1", {1, 2}, false, "rc-1"},
      {"1.2-", {1, 2}, true, ""},
  };
  for (const auto& c : cases) {
    const ParsedVersion v = parse_version(c.text);
    EXPECT_EQ(v.numbers, c.numbers) << c.text;
    EXPECT_EQ(v.release, c.release) << c.text;
    EXPECT_EQ(v.pre, c.pre) << c.text;
  }
}

TEST(IsNewer, FollowsNumbersThenReleaseThenPreRelease) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.1", "0.1.1-alpha", true},
      {"0.1.1-beta", "0.1.1-alpha", true},
      {"0.1.1-rc", "0.1.1-alpha", true},
      {"0.1.1-alpha", "0.1.1-alpha", false},
      {"0.1.0", "0.1.1-alpha", false},
      {"0.0.9-rc", "0.1.1-alpha", false},
      {"1.2.0", "1.2", true},
      {"0.1.1.0", "0.1.1", true},
      {"1.2", "1.2.0", false},
      {"0.1.1-alpha.10", "0.1.1-alpha.9", false},
      {"0.1.1-alpha.1", "0.1.1-alpha", true},
      {"0.2.0-alpha", "0.1.1", true},
      {"10.0", "9.9", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer(parse_version(c.candidate), parse_version(c.current)), c.newer)
        << c.candidate << " vs " << c.current;
}

// Each dash in the tag becomes a space, and the tag follows the numbers after a space; a release
// version is printed as it is.
TEST(UpdateNotice, ShowsPreReleasesWithASpace) {
  EXPECT_EQ(update_notice_body("0.1.1-beta"), "Версия 0.1.1 beta. Откройте приложение и нажмите «Обновить».");
  EXPECT_EQ(update_notice_body("0.2.0-alpha-beta"),
            "Версия 0.2.0 alpha beta. Откройте приложение и нажмите «Обновить».");
  EXPECT_EQ(update_notice_body("1.0"), "Версия 1.0. Откройте приложение и нажмите «Обновить».");
}

// Each test gets a fresh App, and the UpdateState is shared by direct checks and UpdateTask, so a
// cache written by one is seen by the other.
class UpdateCheckTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    app_ = make_app();
  }
  void TearDown() override {
    BackendTest::TearDown();
    app_.reset();
  }
  // Drives fetch_update_info to completion on the fixture's runtime and returns its Result.
  Result<json> check() { return run(fetch_update_info(*app_, *state_, env_)); }

  std::shared_ptr<App> app_;
  std::shared_ptr<UpdateState> state_ = std::make_shared<UpdateState>();
};

TEST_F(UpdateCheckTest, AnswersBecomeUpdateInfo) {
  struct Case {
    json answer;
    std::string latest;
    bool available;
    json notes;
  };
  // "current" is the test app's own "0.1.1-alpha" in every row. Lower-case leading "v"s are
  // stripped from "latest", but "V9.0" keeps its capital and is not reported as available. A
  // non-string version gives an empty "latest". Notes pass through in whatever JSON type they
  // have, or null when absent, and a non-object answer yields neither.
  const Case cases[] = {
      {{{"version", "v0.1.1-alpha"}, {"notes", "Первая\nвторая"}}, "0.1.1-alpha", false, "Первая\nвторая"},
      {{{"version", "vv0.1.1"}}, "0.1.1", true, nullptr},
      {{{"version", "V9.0"}}, "V9.0", false, nullptr},
      {{{"version", "0.1.1-beta"}, {"notes", {"a", "b"}}}, "0.1.1-beta", true, {"a", "b"}},
      {{{"version", 2}, {"notes", {{"x", 1}}}}, "", false, {{"x", 1}}},
      {json::array({1}), "", false, nullptr},
  };
  for (const auto& c : cases) {
    backend_->set(kVersion, Reply::json(c.answer));
    auto r = check();
    ASSERT_TRUE(r.ok()) << r.error();
    const json want = {{"available", c.available},
                       {"checked_at", testing::kBackendTestNowSeconds},
                       {"current", "0.1.1-alpha"},
                       {"latest", c.latest},
                       {"notes", c.notes}};
    EXPECT_EQ(*r, want) << c.answer.dump();
    EXPECT_EQ(state_->info(), want);
    EXPECT_EQ(shell_->events_named("update").back(), want);
  }
  // The version check is sent without the x-app-token header.
  EXPECT_FALSE(backend_->requests_to(kVersion).at(0).header("x-app-token"));
}

// A failed check returns the server's "error" text and leaves the cache as it was, whether it was
// empty or already held an earlier answer.
TEST_F(UpdateCheckTest, AFailedCheckKeepsTheCacheAndSendsNothing) {
  EXPECT_TRUE(state_->info().is_null());
  backend_->set(kVersion, Reply::json({{"error", "Обслуживание"}}, 503));
  auto r = check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Обслуживание");
  EXPECT_TRUE(state_->info().is_null());

  backend_->set(kVersion, Reply::json({{"version", "0.2.0"}}));
  ASSERT_TRUE(check().ok());
  const json held = state_->info();
  backend_->set(kVersion, Reply::text("", 500));
  EXPECT_FALSE(check().ok());
  EXPECT_EQ(state_->info(), held);
  // Only the single successful check emitted an "update" event; the two failures emitted none.
  EXPECT_EQ(shell_->events_named("update").size(), 1u);
}

TEST_F(UpdateCheckTest, TheTaskAnnouncesEachNewVersionOnce) {
  UpdateTask task(app_, state_, env_);
  // Title every announcement note must carry.
  const std::string title = "Вышла новая версия RorevORU";
  backend_->set(kVersion, Reply::json({{"version", "0.2.0-beta"}}));
  // The second pass sees the same version and must not add a note.
  run(task.pass());
  run(task.pass());
  ASSERT_EQ(shell_->notes().size(), 1u);
  EXPECT_EQ(shell_->notes()[0],
            std::pair(title, std::string("Версия 0.2.0 beta. Откройте приложение и нажмите «Обновить».")));

  backend_->set(kVersion, Reply::json({{"version", "0.3.0"}}));
  run(task.pass());
  EXPECT_EQ(shell_->notes().size(), 2u);

  // With notifications off nothing is shown, but the version counts as seen.
  app_->settings.try_write()->notifications = false;
  backend_->set(kVersion, Reply::json({{"version", "0.4.0"}}));
  run(task.pass());
  app_->settings.try_write()->notifications = true;
  run(task.pass());
  EXPECT_EQ(shell_->notes().size(), 2u);

  // No update: nothing; failures are dropped.
  backend_->set(kVersion, Reply::json({{"version", "0.1.0"}}));
  run(task.pass());
  backend_->set(kVersion, Reply::text("", 502));
  run(task.pass());
  EXPECT_EQ(shell_->notes().size(), 2u);
}

// A direct check fills the cache but does not mark the version announced, so the task's first pass
// still shows a note.
TEST_F(UpdateCheckTest, AManualCheckDoesNotUseUpTheAnnouncement) {
  backend_->set(kVersion, Reply::json({{"version", "1.0.0"}}));
  ASSERT_TRUE(check().ok());
  UpdateTask task(app_, state_, env_);
  run(task.pass());
  EXPECT_EQ(shell_->notes().size(), 1u);
}

TEST_F(UpdateCheckTest, TheTaskWaitsThenChecksAtItsPeriod) {
  backend_->set(kVersion, Reply::json({{"version", "0.2.0"}}));
  UpdateOptions options;
  options.first_delay = std::chrono::milliseconds(1);
  options.period = std::chrono::milliseconds(1);
  // With a 1 ms delay and period, three requests show the task keeps polling; the answer never
  // changes, so only one note appears.
  rt_.spawn(update_task(app_, state_, env_, options));
  ASSERT_TRUE(backend_->wait_for_requests(kVersion, 3));
  ASSERT_TRUE(testing::eventually([&] { return !state_->info().is_null(); }));
  EXPECT_EQ(shell_->notes().size(), 1u);
}

}  // namespace
}  // namespace rvpn
