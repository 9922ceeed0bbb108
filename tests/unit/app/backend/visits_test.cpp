/*
 * Drives visit records through a real back-end client against the fake back end. Each test signs
 * in or not, opens and closes a visit with visit_start and visit_end, and reads what reached the
 * visit path. The client reads its monotonic time from mono_, so a test sets a visit's length by
 * adding to that field before closing it. records waits for the n-th request and returns all
 * requests seen so far, so sent[i] is the i-th record in order. open_visit reads the client's
 * visit slot directly, to see what is being counted between records.
 */
#include "backend/visits.h"

#include <gtest/gtest.h>

#include "../backend_fixture.h"
#include "backend/backend_client.h"
#include "fake_backend.h"

namespace rvpn {
namespace {

using nlohmann::json;
using testing::BackendTest;
using testing::Reply;
using namespace std::chrono_literals;

constexpr const char* kVisit = "/app/api/desktop/visit";

class VisitsTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // Every visit request gets an empty JSON object unless a test replaces the reply, as the
    // failing-back-end test does.
    backend_->set(kVisit, Reply::json(json::object()));
    app_ = make_app();
    // The client's clock is this lambda, so visit lengths come only from mono_, which starts at
    // the steady_clock epoch and moves only when a test adds to it.
    client_ = std::make_shared<BackendClient>(env_, UsageOptions{}, [this] { return mono_; });
    app_->set_backend(client_);
  }
  void TearDown() override {
    // The base class stops and joins the runtime before the app is released.
    BackendTest::TearDown();
    app_.reset();
  }

  void sign_in(std::string token, std::string sub_url) {
    *app_->account.try_write() = Account{std::move(token), std::move(sub_url), "", ""};
  }
  // Each of these helpers blocks on the fixture's runtime until its coroutine completes.
  void start() { run(visit_start(*app_, client_->visits(), env_)); }
  void end() { run(visit_end(*app_, client_->visits(), env_)); }
  void track(std::string tab) { run(client_->visits().track(std::move(tab))); }
  // Waits for the n-th visit record and gives every record so far.
  std::vector<testing::RecordedRequest> records(std::size_t n) {
    // A time-out here fails the test but still returns whatever records arrived, so later indexing
    // may see fewer entries.
    EXPECT_TRUE(backend_->wait_for_requests(kVisit, n));
    return backend_->requests_to(kVisit);
  }
  // Copies the optional under the slot's lock; an empty optional means no visit is open.
  std::optional<Visit> open_visit() { return *client_->visits().slot.try_lock(); }

  std::shared_ptr<App> app_;
  std::shared_ptr<BackendClient> client_;
  std::chrono::steady_clock::time_point mono_{};
};

TEST_F(VisitsTest, AVisitSendsItsFirstAndFinalRecord) {
  sign_in("", "https://s.example/sub");
  start();
  start();  // a focus gain while the visit is open changes nothing
  auto sent = records(1);
  const json first = json::parse(sent[0].body);
  const std::string sid = first["sid"];
  EXPECT_EQ(sid.size(), 16u);
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The first record has zero seconds and taps, only the starting tab home, mode tun from default
  // settings, and the OS name from test_device.
  EXPECT_EQ(first, json({{"mode", "tun"},
                         {"os", testing::test_device().os_name},
                         {"seconds", 0},
                         {"sid", sid},
                         {"sub_url", "https://s.example/sub"},
                         {"tabs", {"home"}},
                         {"taps", 0},
                         {"version", "0.1.1-alpha"},
                         {"vpn", false}}));
  // The token is empty, so no token header goes out and sub_url identifies the account.
  EXPECT_FALSE(sent[0].header("x-app-token"));

  // Three calls with two names: taps counts each call (3), while tabs keeps each name once in
  // first-seen order, giving home, servers.
  track("servers");
  track("home");
  track("servers");
  run(client_->mark_visit_vpn());
  // 59.9 s of monotonic time is reported as 59 seconds: the length is truncated to whole seconds,
  // not rounded.
  mono_ += 59900ms;
  end();
  end();  // a second close request finds no visit
  EXPECT_FALSE(open_visit());
  sent = records(2);
  const json last = json::parse(sent[1].body);
  EXPECT_EQ(last["sid"], sid);
  EXPECT_EQ(last["seconds"], 59);
  EXPECT_EQ(last["tabs"], json({"home", "servers"}));
  EXPECT_EQ(last["taps"], 3);
  EXPECT_EQ(last["vpn"], true);

  // The next focus gain opens a new visit with a new id.
  start();
  sent = records(3);
  EXPECT_EQ(sent.size(), 3u);
  // A new visit gets a fresh sid and does not keep the previous visit's vpn mark.
  EXPECT_NE(json::parse(sent[2].body)["sid"], sid);
  EXPECT_EQ(json::parse(sent[2].body)["vpn"], false);
}

TEST_F(VisitsTest, TrackCountsOnlyDuringAVisitAndKeepsTwentyNames) {
  // With no visit open, track and mark_visit_vpn have no effect, so vpn is still false in the
  // visit opened afterwards.
  track("servers");
  run(client_->mark_visit_vpn());
  EXPECT_FALSE(open_visit()) << "nothing is counted without a visit";
  start();
  // 25 names plus one of 300 characters: the list stops at 20 entries, home followed by tab1 to
  // tab19, while every call still counts as a tap, 26 in all.
  for (int i = 1; i <= 25; ++i) track("tab" + std::to_string(i));
  track(std::string(300, 'x'));
  const Visit v = *open_visit();
  ASSERT_EQ(v.tabs.size(), 20u);
  EXPECT_EQ(v.tabs.front(), "home");
  EXPECT_EQ(v.tabs.back(), "tab19");
  EXPECT_EQ(v.taps, 26u);
  EXPECT_FALSE(v.vpn);
}

TEST_F(VisitsTest, TokenAccountsSendTheTokenNotTheLink) {
  sign_in("tok", "https://s.example/sub");
  // Mode proxy from settings goes into the record; with a non-empty token, the token travels in
  // x-app-token and sub_url is sent empty.
  app_->settings.try_write()->mode = Mode::proxy;
  start();
  const auto sent = records(1);
  EXPECT_EQ(sent[0].header("x-app-token"), "tok");
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["sub_url"], "");
  EXPECT_EQ(body["mode"], "proxy");
}

TEST_F(VisitsTest, WhetherARecordGoesOutIsDecidedWhenItIsSent) {
  start();  // not signed in: no record, but the visit is open and counts
  track("settings");
  // Signing in before end lets the closing record go out, because the account is checked when a
  // record is sent, not when the visit opened.
  sign_in("", "https://s.example/sub");
  mono_ += 5s;
  end();
  const auto sent = records(1);
  // Only the closing record was sent, yet the seconds, taps and tabs counted since the unsent
  // opening are all in it.
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["seconds"], 5);
  EXPECT_EQ(body["taps"], 1);
  EXPECT_EQ(body["tabs"], json({"home", "settings"}));
}

TEST_F(VisitsTest, AFailingBackEndChangesNothing) {
  sign_in("", "https://s.example/sub");
  // After a 503 the visit stays open, and neither record is sent again.
  backend_->set(kVisit, Reply::json({{"error", "down"}}, 503));
  start();
  records(1);
  EXPECT_TRUE(open_visit());
  end();
  EXPECT_EQ(records(2).size(), 2u) << "each record is sent once";
}

}  // namespace
}  // namespace rvpn
