/*
 * Tests the expiry reminder and the hourly refresh task. days_left turns an expiry stamp into
 * whole days left, and expiry_body gives a text only for one to three days. expiry_reminder shows
 * that text at most once per local day, tracked by the data/expiry-notified marker.
 * HourlyRefresh::pass combines the account and routing refreshes with the reminder, counted in
 * passes per cycle.
 */
#include "backend/hourly_refresh.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "../../async_test_util.h"
#include "../backend_fixture.h"
#include "engine/engine.h"
#include "fake_backend.h"

namespace rvpn {
namespace {

using testing::BackendTest;
using namespace std::chrono_literals;

// days_left rounds the gap up to whole days, with a ceiling that goes toward zero for past dates:
// 86401 s ahead gives 2, while 172805 s behind gives -2, not -3. An expire of 0 means no expiry
// and yields nullopt.
TEST(DaysLeft, RoundsUpWholeDaysAndNeverOverflows) {
  constexpr std::int64_t now = 1'800'000'000;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::uint64_t expire;
    std::int64_t now;
    std::optional<std::int64_t> days;
  };
  // Expected values for the huge stamps are computed in unsigned arithmetic, because the gap
  // itself exceeds the int64 range. The last row has a gap of 1 - INT64_MAX, which divides to
  // -(INT64_MAX - 1) / 86400.
  const Case cases[] = {
      {0, now, std::nullopt},
      {now + 1, now, 1},
      {now + 86400, now, 1},
      {now + 86401, now, 2},
      {now + 3 * 86400, now, 3},
      {now + 3 * 86400 + 1, now, 4},
      {now, now, 0},
      {now - 1, now, 0},
      {now - 86400 * 2 - 5, now, -2},
      {1, -86400, 2},
      {1ull << 63, now, (((1ull << 63) - now) + 86399) / 86400},
      {std::numeric_limits<std::uint64_t>::max(), now,
       (std::numeric_limits<std::uint64_t>::max() - now) / 86400 + 1},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::uint64_t>::max() / 86400 + 1},
      {1, std::numeric_limits<std::int64_t>::max(), -(kMax - 1) / 86400},
  };
  // The streamed pair names the failing row.
  for (const auto& c : cases) EXPECT_EQ(days_left(c.expire, c.now), c.days) << c.expire << " " << c.now;
}

TEST(ExpiryBody, OnlyTheLastThreeDays) {
  EXPECT_EQ(expiry_body(1), "Остался последний день. Продлите, чтобы VPN не выключился.");
  EXPECT_EQ(expiry_body(2), "Осталось 2 дня. Продлите, чтобы VPN не выключился.");
  EXPECT_EQ(expiry_body(3), "Осталось 3 дня. Продлите, чтобы VPN не выключился.");
  // Zero, past, four or more days and the int64 maximum all give no text, so only the last three
  // days produce a reminder.
  for (std::int64_t d :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4}, std::numeric_limits<std::int64_t>::max()})
    EXPECT_FALSE(expiry_body(d)) << d;
}

class ExpiryReminderTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    app_ = make_app();
  }
  // The base fixture is torn down before the app handle is dropped.
  void TearDown() override {
    BackendTest::TearDown();
    app_.reset();
  }
  // Offsets count from kBackendTestNowSeconds, not from now_, so moving now_ later shrinks the
  // time remaining.
  void expire_in(std::int64_t secs) {
    app_->sub.try_write()->info.expire = static_cast<std::uint64_t>(testing::kBackendTestNowSeconds + secs);
  }
  // The marker holds this local-date string, and the tests compare the file against it.
  std::string today() const { return local_date(now_).day; }

  std::shared_ptr<App> app_;
};

TEST_F(ExpiryReminderTest, RemindsOncePerLocalDayAndWritesTheMarkerFirst) {
  expire_in(2 * 86400);
  run(expiry_reminder(*app_));
  using Note = std::pair<std::string, std::string>;
  const Note two{"Подписка скоро закончится", "Осталось 2 дня. Продлите, чтобы VPN не выключился."};
  EXPECT_EQ(shell_->notes(), std::vector<Note>{two});
  // The marker is written with no line end.
  EXPECT_EQ(dir_.read("data/expiry-notified"), today());

  // A second run on the same local day finds a matching marker and shows nothing.
  run(expiry_reminder(*app_));
  EXPECT_EQ(shell_->notes().size(), 1u) << "once per day";

  // A marker with a line end does not match: reminded again, rewritten without it.
  dir_.write("data/expiry-notified", today() + "\n");
  run(expiry_reminder(*app_));
  EXPECT_EQ(shell_->notes().size(), 2u);
  EXPECT_EQ(dir_.read("data/expiry-notified"), today());

  // The next local day reminds again.
  now_ += 24h;
  // Expiry is now the base time plus 1.5 days while now_ is the base plus one day. Half a day
  // remains, which rounds up to the last-day text.
  expire_in(86400 / 2 + 24 * 3600);
  run(expiry_reminder(*app_));
  ASSERT_EQ(shell_->notes().size(), 3u);
  EXPECT_EQ(shell_->notes().back().second, "Остался последний день. Продлите, чтобы VPN не выключился.");
  EXPECT_EQ(dir_.read("data/expiry-notified"), local_date(now_).day);
}

TEST_F(ExpiryReminderTest, AMarkerThatIsNoRegularFileNeitherBlocksNorSilencesTheReminder) {
  expire_in(86400);
  std::filesystem::create_directories(dir_.path() / "data");
  // Opening a FIFO for writing with no reader would normally block, yet the run has to finish
  // anyway.
  ASSERT_EQ(::mkfifo((dir_.path() / "data/expiry-notified").c_str(), 0600), 0);
  run(expiry_reminder(*app_));  // a FIFO without a reader must not hold the write
  EXPECT_EQ(shell_->notes().size(), 1u) << "the failed write is ignored";
}

TEST_F(ExpiryReminderTest, NotificationsOffStillUseUpTheDay) {
  // The marker is written even with notifications off, so switching them back on the same day
  // shows nothing.
  app_->settings.try_write()->notifications = false;
  expire_in(3 * 86400);
  run(expiry_reminder(*app_));
  EXPECT_TRUE(shell_->notes().empty());
  EXPECT_EQ(dir_.read("data/expiry-notified"), today());
  app_->settings.try_write()->notifications = true;
  run(expiry_reminder(*app_));
  EXPECT_TRUE(shell_->notes().empty());
}

TEST_F(ExpiryReminderTest, NoReminderOutsideTheLastThreeDays) {
  // Each stamp falls outside one to three days. 0 is no expiry, 2^63 and the uint64 maximum are
  // far off, ten seconds ago gives 0 days, and three days plus one second rounds up to 4.
  for (std::uint64_t expire :
       {std::uint64_t{0}, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max(),
        static_cast<std::uint64_t>(testing::kBackendTestNowSeconds - 10),
        static_cast<std::uint64_t>(testing::kBackendTestNowSeconds + 3 * 86400 + 1)}) {
    app_->sub.try_write()->info.expire = expire;
    run(expiry_reminder(*app_));
  }
  EXPECT_TRUE(shell_->notes().empty());
  // The marker is written only when a reminder was due.
  EXPECT_FALSE(dir_.exists("data/expiry-notified"));
}

// Counts the refreshes the hourly task asks for.
class CountingBackend : public Backend {
 public:
  // The account refresh always fails, so the test can show that a failure does not stop the rest
  // of the pass.
  boost::asio::awaitable<Result<void>> refresh_account(App&) override {
    ++accounts;
    co_return Error{"Нет соединения с сервером. Проверьте интернет."};
  }
  boost::asio::awaitable<void> refresh_routing(App&, bool force) override {
    ++routings;
    forced += force;
    co_return;
  }
  // Atomic so the test can read the counts while a spawned task updates them.
  std::atomic<int> accounts{0}, routings{0}, forced{0};
};

TEST_F(ExpiryReminderTest, RefreshCycleRunsAtOnceThenEverySixtyPasses) {
  auto counting = std::make_shared<CountingBackend>();
  app_->set_backend(counting);
  expire_in(86400);
  HourlyRefresh task(app_);
  // The first pass refreshes at once.
  run(task.pass());
  EXPECT_EQ(counting->accounts, 1);
  EXPECT_EQ(counting->routings, 1);
  EXPECT_EQ(shell_->notes().size(), 1u) << "a failed account refresh still lets the reminder run";
  // Passes two through sixty refresh nothing, and pass 61 starts the next cycle.
  for (int i = 1; i < 60; ++i) run(task.pass());
  EXPECT_EQ(counting->accounts, 1);
  run(task.pass());
  EXPECT_EQ(task.passes(), 61u);
  EXPECT_EQ(counting->accounts, 2);
  EXPECT_EQ(counting->routings, 2);
  // Both routing calls passed force as false.
  EXPECT_EQ(counting->forced, 0) << "the routing refresh's own gate decides";
}

TEST_F(ExpiryReminderTest, TheTaskSleepsBetweenPasses) {
  auto counting = std::make_shared<CountingBackend>();
  app_->set_backend(counting);
  HourlyOptions options;
  // With three passes per cycle, refreshes fall on passes 1, 4 and 7. Three account refreshes
  // therefore need the loop to keep waking after each 1 ms sleep.
  options.pass = 1ms;
  options.passes_per_cycle = 3;
  rt_.spawn(hourly_refresh(app_, options));
  ASSERT_TRUE(testing::eventually([&] { return counting->accounts >= 3; }));
}

}  // namespace
}  // namespace rvpn
