/*
 * Tests usage reporting. load_or_create_install_id keeps or replaces the stored install id, and
 * UsageTask::start fills the client's usage slot and announces the install. tick adds connected
 * seconds and sends a report every five minutes. send_usage decides whether to post and lowers the
 * counters by what the back end acknowledges. The fixture gives the BackendClient a monotonic
 * clock that returns mono_, so tests move time by hand. The same slot is read by the task,
 * count_connect and count_fail, and App::connect and disconnect.
 */
#include "backend/usage.h"

#include <gtest/gtest.h>

#include "../backend_fixture.h"
#include "backend/backend_client.h"
#include "fake_backend.h"
#include "state_files.h"

namespace rvpn {
namespace {

using nlohmann::json;
using testing::BackendTest;
using testing::Reply;
using namespace std::chrono_literals;

constexpr const char* kUsage = "/app/api/desktop/usage";
constexpr const char* kInstall = "/app/api/desktop/install";

// Accepts lower-case hex digits only.
bool is_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class UsageTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    backend_->set(kUsage, Reply::json(json::object()));
    backend_->set(kInstall, Reply::json(json::object()));
    app_ = make_app();
    // A report's own limit is no subject here but in the tests that set it: a loaded machine may
    // take longer than its 5 s for a handshake.
    options_.request_limit = std::chrono::minutes(2);
    install_client();
  }
  void TearDown() override {
    BackendTest::TearDown();
    app_.reset();
  }

  void install_client() {
    // The clock reads mono_ through `this`, so advancing mono_ moves it. Rebuilding the client is
    // how changed options_ take effect.
    options_.monotonic = [this] { return mono_; };
    client_ = std::make_shared<BackendClient>(env_, options_);
    app_->set_backend(client_);
  }
  // A fresh task each call, always sharing the client's usage slot.
  UsageTask task() { return UsageTask(app_, client_->usage(), env_, options_); }

  void sign_in(const std::string& token) {
    *app_->account.try_write() = Account{token, "https://s.example/1", "", ""};
  }
  void set_conn(ConnState status, std::string now = "", std::optional<Mode> mode = std::nullopt) {
    auto c = app_->conn.try_write();
    c->status = status;
    c->now = std::move(now);
    c->mode = mode;
  }
  // Puts a record with these counters in the slot.
  void fill(std::uint64_t secs = 0, std::uint32_t connects = 0, std::uint32_t fails = 0,
            std::optional<UsageView> last_sent = std::nullopt) {
    UsageRecord r;
    r.install_id = std::string(32, 'a');
    r.sid = std::string(24, 'b');
    r.connected_sec = secs;
    r.connects = connects;
    r.fails = fails;
    r.last_sent = std::move(last_sent);
    *client_->usage()->slot.try_lock() = std::move(r);
  }
  UsageRecord record() { return client_->usage()->slot.try_lock()->value(); }
  // Each send uses options_.request_limit, so tests that shorten it must rebuild the client first.
  void send(bool force) { run(send_usage(*app_, *client_->usage(), env_, force, options_.request_limit)); }
  std::vector<json> usage_bodies() const {
    std::vector<json> out;
    for (const auto& r : backend_->requests_to(kUsage)) out.push_back(json::parse(r.body));
    return out;
  }

  std::shared_ptr<App> app_;
  UsageOptions options_;
  std::shared_ptr<BackendClient> client_;
  std::chrono::steady_clock::time_point mono_{};
};

TEST_F(UsageTest, InstallIdIsKeptWhenValidElseDrawnAndSaved) {
  const auto data = dir_.path() / "data";
  const std::string odd32(32, 'Z');  // not hex, still used as it is
  struct Case {
    std::string file;
    bool kept;
  };
  // Only a 32-character string in an object is kept, even when it is not hex and sits beside other
  // fields. Length 31 or 33, a number, a missing key, invalid JSON or an array are all replaced by
  // new lower-case hex written in the shown format.
  const Case cases[] = {
      {R"({"install_id": ")" + odd32 + R"(", "other": 1})", true},
      {R"({"install_id": ")" + std::string(31, 'a') + R"("})", false},
      {R"({"install_id": ")" + std::string(33, 'a') + R"("})", false},
      {R"({"install_id": 12345678901234567890123456789012})", false},
      {R"({"other": "x"})", false},
      {"not json", false},
      {R"(["install_id"])", false},
  };
  for (const auto& c : cases) {
    dir_.write("data/install.json", c.file);
    const std::string id = load_or_create_install_id(data);
    if (c.kept) {
      EXPECT_EQ(id, odd32);
      EXPECT_EQ(dir_.read("data/install.json"), c.file) << "a valid file is not rewritten";
    } else {
      EXPECT_EQ(id.size(), 32u) << c.file;
      EXPECT_TRUE(is_hex(id)) << id;
      EXPECT_EQ(dir_.read("data/install.json"), "{\n  \"install_id\": \"" + id + "\"\n}") << c.file;
    }
  }
  std::filesystem::remove(data / "install.json");
  // With no file at all, a new id is created, read back unchanged, and stored as exactly
  // install_file_text's output.
  const std::string fresh = load_or_create_install_id(data);
  EXPECT_EQ(read_install_id(data), fresh);
  EXPECT_EQ(install_file_text(fresh), dir_.read("data/install.json"));
}

TEST_F(UsageTest, StartFillsTheSlotAndAnnouncesTheInstallWithoutToken) {
  sign_in("tok");
  EXPECT_FALSE(client_->usage()->slot.try_lock()->has_value());
  // count_connect before start finds no record in the slot and counts nothing.
  run(client_->count_connect());  // no record yet: not counted
  auto t = task();
  run(t.start());
  const UsageRecord r = record();
  EXPECT_EQ(r.install_id, read_install_id(dir_.path() / "data"));
  EXPECT_EQ(r.sid.size(), 24u);
  EXPECT_TRUE(is_hex(r.sid));
  EXPECT_EQ(r.connects, 0u);
  EXPECT_FALSE(r.last_sent);

  const auto installs = backend_->requests_to(kInstall);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].method, "POST");
  EXPECT_FALSE(installs[0].header("x-app-token"));
  // The install announcement is a POST without a token, carrying id, OS name and app version; no
  // usage report is sent yet.
  EXPECT_EQ(
      installs[0].body,
      json({{"install_id", r.install_id}, {"os", testing::test_device().os_name}, {"version", "0.1.1-alpha"}})
          .dump());
  EXPECT_TRUE(backend_->requests_to(kUsage).empty());
}

TEST_F(UsageTest, PeriodicReportAfterFiveMinutesCarriesStateAndCounters) {
  sign_in("tok");
  Server s;
  s.key = "nl-1";
  s.name = "Нидерланды";
  *app_->servers.try_write() = {s};
  set_conn(ConnState::on, "nl-1", Mode::proxy);
  backend_->set(kUsage, Reply::json({{"connected_sec", 300}, {"connects", 1}}));
  auto t = task();
  run(t.start());
  run(client_->count_connect());
  run(client_->count_connect());
  run(client_->count_fail());

  // 59 ticks of 5 s add 295 s without a report; the 60th tick reaches 300 s and sends one.
  for (int i = 0; i < 59; ++i) {
    mono_ += 5s;
    run(t.tick());
  }
  EXPECT_TRUE(backend_->requests_to(kUsage).empty());
  EXPECT_EQ(record().connected_sec, 295u);
  mono_ += 5s;
  run(t.tick());

  const auto sent = backend_->requests_to(kUsage);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-app-token"), "tok");
  const json body = json::parse(sent[0].body);
  const UsageRecord r = record();
  EXPECT_EQ(body, json({{"connected_sec", 300},
                        {"connects", 2},
                        {"fails", 1},
                        {"install_id", r.install_id},
                        {"mode", "proxy"},
                        {"on", true},
                        {"server", "Нидерланды"},
                        {"sid", r.sid},
                        {"version", "0.1.1-alpha"}}));
  // The acknowledged part is taken off; the rest waits for the next report.
  EXPECT_EQ(r.connected_sec, 0u);
  EXPECT_EQ(r.connects, 1u);
  EXPECT_EQ(r.fails, 1u);
  EXPECT_EQ(r.last_sent, (UsageView{true, "proxy", "Нидерланды"}));
}

TEST_F(UsageTest, TicksCountRoundedSecondsOnlyWhileUp) {
  auto t = task();
  run(t.start());
  struct Case {
    ConnState status;
    std::chrono::milliseconds elapsed;
    std::uint64_t added;
  };
  // Elapsed time is rounded to whole seconds: 7500 ms adds 8 and 2499 ms adds 2. Only on and
  // reconnecting count, so the totals run 5, 13, 15, then stay at 15.
  const Case cases[] = {
      {ConnState::on, 5000ms, 5},  {ConnState::reconnecting, 7500ms, 8}, {ConnState::on, 2499ms, 2},
      {ConnState::off, 5000ms, 0}, {ConnState::connecting, 5000ms, 0},   {ConnState::error, 5000ms, 0},
  };
  std::uint64_t want = 0;
  for (const auto& c : cases) {
    set_conn(c.status);
    mono_ += c.elapsed;
    run(t.tick());
    want += c.added;
    EXPECT_EQ(record().connected_sec, want) << to_text(c.status) << " " << c.elapsed.count();
  }
}

TEST_F(UsageTest, AReportGoesOutOnlyWhenForcedUpPendingOrChanged) {
  const UsageView off_view{false, "tun", "Авто"};
  struct Case {
    const char* name;
    bool force;
    ConnState status;
    std::uint32_t pending;
    std::optional<UsageView> last_sent;
    bool sent;
  };
  // A report goes out when there was no last report, when forced, while connected, when fails are
  // pending, or when the view differs from the last one sent.
  const Case cases[] = {
      {"first report after start", false, ConnState::off, 0, std::nullopt, true},
      {"nothing new", false, ConnState::off, 0, off_view, false},
      {"forced", true, ConnState::off, 0, off_view, true},
      {"connected", false, ConnState::on, 0, UsageView{true, "tun", "Авто"}, true},
      {"pending counts", false, ConnState::off, 1, off_view, true},
      {"state changed", false, ConnState::off, 0, UsageView{false, "proxy", "Авто"}, true},
  };
  sign_in("tok");
  for (const auto& c : cases) {
    // reset clears routes as well as the log, so the usage reply is set again.
    backend_->reset();
    backend_->set(kUsage, Reply::json(json::object()));
    set_conn(c.status);
    fill(0, 0, c.pending, c.last_sent);
    send(c.force);
    EXPECT_EQ(backend_->requests_to(kUsage).size(), c.sent ? 1u : 0u) << c.name;
  }

  // Without a token nothing is ever sent, not even a forced report.
  sign_in("");
  backend_->reset();
  fill(10, 1, 1);
  send(true);
  EXPECT_TRUE(backend_->requests_to(kUsage).empty());
  // Without a record nothing is sent either.
  sign_in("tok");
  client_->usage()->slot.try_lock()->reset();
  send(true);
  EXPECT_TRUE(backend_->requests_to(kUsage).empty());
}

TEST_F(UsageTest, AcknowledgementsLowerTheCountersNeverBelowZero) {
  sign_in("tok");
  struct Case {
    json answer;
    std::uint64_t secs, want_secs;
    std::uint32_t connects, want_connects;
  };
  // The body caps connected_sec at 3600, so 5000 s sends 3600 and 1400 remain. Acknowledgements
  // larger than the counter leave 0. Negative, string and 1.0 values are ignored. An array or
  // non-JSON answer acknowledges nothing but still counts as accepted.
  const Case cases[] = {
      {{{"connected_sec", 3600}}, 5000, 1400, 3, 3},
      {{{"connected_sec", 99999}, {"connects", 7}}, 10, 0, 3, 0},
      {{{"connected_sec", -1}, {"connects", "2"}}, 10, 10, 3, 3},
      {{{"connects", 4294967297ull}}, 0, 0, 3, 2},  // only the low 32 bits of the count
      {{{"connects", 1.0}}, 0, 0, 3, 3},
      {json::array({1, 2}), 7, 7, 3, 3},
      {nullptr, 7, 7, 3, 3},
  };
  for (const auto& c : cases) {
    backend_->reset();
    if (c.answer.is_null()) {
      backend_->set(kUsage, Reply::text("not json"));
    } else {
      backend_->set(kUsage, Reply::json(c.answer));
    }
    fill(c.secs, c.connects);
    send(true);
    const json body = usage_bodies().at(0);
    EXPECT_EQ(body["connected_sec"], std::min<std::uint64_t>(c.secs, 3600)) << c.answer.dump();
    const UsageRecord r = record();
    EXPECT_EQ(r.connected_sec, c.want_secs) << c.answer.dump();
    EXPECT_EQ(r.connects, c.want_connects) << c.answer.dump();
    EXPECT_TRUE(r.last_sent) << "an accepted answer updates what was last sent";
  }
}

// A 500 changes nothing. A 401 stores the token as rejected and keeps the counters. Later reports
// are skipped for "old" but resume for "new".
TEST_F(UsageTest, UnauthorizedStopsReportsForThatTokenOnlyOtherFailuresChangeNothing) {
  sign_in("old");
  fill(42, 1, 0);
  backend_->set(kUsage, Reply::json({{"error", "down"}}, 500));
  send(true);
  EXPECT_EQ(record().connected_sec, 42u);
  EXPECT_FALSE(record().last_sent);
  EXPECT_TRUE(record().rejected_token.empty());

  backend_->set(kUsage, Reply::json({{"error", "no"}}, 401));
  send(true);
  EXPECT_EQ(record().rejected_token, "old");
  EXPECT_EQ(record().connected_sec, 42u);
  backend_->set(kUsage, Reply::json(json::object()));
  send(true);
  EXPECT_EQ(backend_->requests_to(kUsage).size(), 2u) << "no report for the rejected token";

  sign_in("new");
  send(true);
  EXPECT_EQ(backend_->requests_to(kUsage).size(), 3u);
  EXPECT_EQ(backend_->requests_to(kUsage).back().header("x-app-token"), "new");
}

TEST_F(UsageTest, AReportWithoutAnswerInTimeChangesNothingAndTheFlushGivesUp) {
  sign_in("tok");
  // With a 200 ms limit and a back end that never sends its head, the report times out and the
  // record stays as filled.
  options_.request_limit = 200ms;
  options_.flush_limit = 200ms;
  install_client();
  fill(42, 2, 1);
  Reply stall;
  stall.stall_before_head = true;
  backend_->set(kUsage, stall);
  send(true);
  UsageRecord r = record();
  EXPECT_EQ(r.connected_sec, 42u);
  EXPECT_EQ(r.connects, 2u);
  EXPECT_FALSE(r.last_sent);
  EXPECT_TRUE(r.rejected_token.empty());

  // The flush is abandoned by its own limit: neither the request's limit nor the HTTP client's
  // time-out can end it first, and the stalled back end never answers, so returning at all shows it.
  // Whether the request got out before the flush limit depends on the machine's speed and does not
  // matter: the report is abandoned wherever it stands.
  app_ = make_app(24h);
  options_.request_limit = 24h;
  install_client();
  fill(42, 2, 1);
  run(client_->flush_usage(*app_));
  EXPECT_EQ(record().connected_sec, 42u);
  EXPECT_FALSE(record().last_sent);
  // Releases the stalled request so the back end can finish it before teardown.
  backend_->release_stalls();
}

TEST_F(UsageTest, ReportedServerNames) {
  Server a;
  a.key = "de-1";
  a.name = "Германия";
  Server b;
  b.key = "long";
  b.name =
      std::string(12, 'x') + std::string("ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ");  // 60 chars
  const std::vector<Server> list{a, b};
  // "auto" is reported as "Авто", a known key by its server name, and an unknown key as the key
  // itself.
  EXPECT_EQ(reported_server("auto", list), "Авто");
  EXPECT_EQ(reported_server("de-1", list), "Германия");
  EXPECT_EQ(reported_server("gone", list), "gone");
  // A name longer than the limit is shortened, and the expected text ends on a whole Cyrillic
  // letter.
  EXPECT_EQ(reported_server("long", list), std::string(12, 'x') + "ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ");
}

TEST_F(UsageTest, ServerAndModeComeFromTheConnectionElseTheSettings) {
  sign_in("tok");
  {
    auto s = app_->settings.try_write();
    s->server = "auto";
    s->mode = Mode::tun;
  }
  fill();
  set_conn(ConnState::off);
  send(true);
  // Reconnecting counts as on; server and mode then come from the connection, and "x-key" matches
  // no server, so the key is sent as it is.
  set_conn(ConnState::reconnecting, "x-key", Mode::proxy);
  send(true);
  const auto bodies = usage_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["server"], "Авто");
  EXPECT_EQ(bodies[0]["mode"], "tun");
  EXPECT_EQ(bodies[0]["on"], false);
  EXPECT_EQ(bodies[1]["server"], "x-key");
  EXPECT_EQ(bodies[1]["mode"], "proxy");
  EXPECT_EQ(bodies[1]["on"], true);
}

TEST_F(UsageTest, TheEngineCountsFailedConnectsAndReportsAfterAnActiveDisconnect) {
  auto t = task();
  run(t.start());
  // Not signed in: refused before the status changes, not counted.
  EXPECT_FALSE(run(app_->connect()).ok());
  EXPECT_EQ(record().fails, 0u);
  // Signed in, but the subscription cannot be downloaded and nothing is cached.
  *app_->account.try_write() = Account{"tok", backend_->https_url("/s/missing"), "", "telegram"};
  // The account request is answered, so the failure comes from the missing subscription and is
  // counted.
  backend_->set("/app/api/desktop/me", Reply::json(json::object()));
  EXPECT_FALSE(run(app_->connect()).ok());
  EXPECT_EQ(record().fails, 1u);

  // A disconnect of an active connection sends the forced report at once.
  set_conn(ConnState::on, "", Mode::proxy);
  run(app_->disconnect());
  const auto bodies = usage_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["on"], false);
  EXPECT_EQ(bodies[0]["fails"], 1);
  // An inactive one sends nothing.
  run(app_->disconnect());
  EXPECT_EQ(usage_bodies().size(), 1u);
}

// With the real clock, a 1 ms tick and report_every 0, every tick reports. After two usage
// requests the first request of all must be the install announcement.
TEST_F(UsageTest, TheTaskAnnouncesThenTicksAtItsPeriod) {
  sign_in("tok");
  set_conn(ConnState::on);
  options_.tick = 1ms;
  options_.report_every = 0s;  // every tick reports
  options_.monotonic = [] { return std::chrono::steady_clock::now(); };
  rt_.spawn(usage_task(app_, client_->usage(), env_, options_));
  ASSERT_TRUE(backend_->wait_for_requests(kUsage, 2));
  const auto all = backend_->requests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().path, kInstall) << "the install is announced before the first tick";
}

}  // namespace
}  // namespace rvpn
