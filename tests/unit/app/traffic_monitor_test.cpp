/*
 * Tests the reader of the core's connections reply, the per-poll accounting of `TrafficMeter`, and
 * `TrafficMonitor` cycles against a scripted control API. The `MonitorCycles` fixture starts an
 * httplib server on the App's API port. The server serves a set body per path with a set status
 * and records each requested path. It can also hold /connections requests on a condition variable,
 * so a test can disconnect while a poll is in flight. The last test checks `parse_connections`
 * against `reference_read`, which applies the same rules through nlohmann::json, on every prefix
 * of a sample and on every single-byte substitution.
 */
#include "traffic_monitor.h"
#include "../reuse_port.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "../../integration/engine_fixture.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;
// The largest count, used for saturation and for the biggest value that still reads as a number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ParseConnections, ReadingRules) {
  // Text that is not complete JSON gives no reply at all.
  EXPECT_FALSE(parse_connections("not json"));
  EXPECT_FALSE(parse_connections(R"({"downloadTotal": 1)"));
  EXPECT_FALSE(parse_connections(""));

  // Valid JSON that is not an object gives an empty reply, not a missing one.
  auto odd = parse_connections(R"([1, 2])");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->download_total, 0u);
  EXPECT_TRUE(odd->connections.empty());

  // Counts are read only from non-negative integers, so -5, 2.5 and "9" read as 0. An id is kept
  // only when it is a string. A connection is direct only if its `chains` array holds "direct"
  // exactly. A non-object element still adds an empty connection.
  auto r = parse_connections(R"({
    "downloadTotal": 18446744073709551615, "uploadTotal": -5, "extra": {"connections": [1]},
    "connections": [
      {"id": "a", "download": 10, "upload": 2.5, "chains": ["x", "direct"]},
      {"id": 7, "download": "9", "upload": 3, "chains": ["Direct"]},
      {"download": 4, "metadata": {"id": "no", "chains": ["direct"]}},
      5,
      {"id": "b", "id": "c", "chains": "direct", "upload": 1, "upload": 2}
    ]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->download_total, kMax);
  EXPECT_EQ(r->upload_total, 0u);
  ASSERT_EQ(r->connections.size(), 5u);
  const CoreConnection& a = r->connections[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.download, 10u);
  EXPECT_EQ(a.upload, 0u);
  EXPECT_TRUE(a.direct);
  EXPECT_EQ(r->connections[1].id, "");
  EXPECT_EQ(r->connections[1].download, 0u);
  EXPECT_FALSE(r->connections[1].direct) << "the tag's case matters";
  EXPECT_EQ(r->connections[2].id, "") << "keys of nested objects are not the connection's";
  EXPECT_FALSE(r->connections[2].direct);
  EXPECT_EQ(r->connections[3].id, "");
  EXPECT_EQ(r->connections[4].id, "c") << "a repeated key counts with its last value";
  EXPECT_EQ(r->connections[4].upload, 2u);
  EXPECT_FALSE(r->connections[4].direct);

  // The later "connections" key is an object, so it replaces the earlier list and leaves none.
  auto last = parse_connections(R"({"connections": [{"id": "x"}], "connections": {"id": "y"}})");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->connections.empty());
}

ConnectionsReply reply(std::uint64_t down, std::uint64_t up, std::vector<CoreConnection> conns) {
  return ConnectionsReply{down, up, std::move(conns)};
}

TEST(TrafficMeter, SpeedsAndGrowthPerConnection) {
  TrafficMeter m;
  // On the first poll there is no previous total, so both speeds are 0.
  auto t = m.account(reply(100, 50, {{"a", 60, 10, false}, {"d", 5, 5, true}}));
  EXPECT_EQ(t.down_speed, 0u);
  EXPECT_EQ(t.up_speed, 0u);
  EXPECT_EQ(t.proxied, 70u) << "a connection seen first counts whole";
  EXPECT_EQ(t.direct, 10u);

  // The first "a" gives 100−60 = 40 down, and 8 < 10 gives 0 up. The second "a" gives 70−60 = 10
  // and 20−10 = 10. The new "n" counts 1+1.
  t = m.account(reply(160, 40, {{"a", 100, 8, false}, {"a", 70, 20, false}, {"n", 1, 1, false}}));
  EXPECT_EQ(t.down_speed, 60u);
  EXPECT_EQ(t.up_speed, 0u) << "totals that fall give 0";
  EXPECT_EQ(t.proxied, 40u + 0u + 10u + 10u + 2u) << "both 'a' measured against the previous poll";

  // Against the kept 70/20: 75−70 = 5 down and 0 up.
  t = m.account(reply(160, 40, {{"a", 75, 20, false}}));
  EXPECT_EQ(t.proxied, 5u) << "the second 'a' of the previous poll was kept";

  // After `reset` the next poll is a first poll again: speeds are 0 and every connection counts
  // whole.
  m.reset();
  // kMax+kMax from "a" plus more from "b" would overflow, so the sum stops at kMax.
  t = m.account(reply(kMax, kMax, {{"a", kMax, kMax, false}, {"b", kMax, 1, false}}));
  EXPECT_EQ(t.down_speed, 0u);
  EXPECT_EQ(t.proxied, kMax) << "sums saturate";
}

TEST(ParseConnections, AReusedReplyHoldsOnlyTheNewReply) {
  ConnectionsReply out;
  // The same `out` is reused. The second read must overwrite the totals, shrink the list and reset
  // every field.
  ASSERT_TRUE(parse_connections_into(
      R"({"downloadTotal": 9, "connections": [{"id": "long-id-beyond-short-strings", "download": 5,
          "upload": 6, "chains": ["direct"]}, {"id": "b"}, {"id": "c"}]})",
      out));
  ASSERT_EQ(out.connections.size(), 3u);
  // Fewer connections, no totals, fields missing: nothing of the earlier reply shows through.
  ASSERT_TRUE(parse_connections_into(R"({"connections": [{"chains": []}, {"id": "x"}]})", out));
  EXPECT_EQ(out.download_total, 0u);
  ASSERT_EQ(out.connections.size(), 2u);
  EXPECT_EQ(out.connections[0].id, "");
  EXPECT_EQ(out.connections[0].download, 0u);
  EXPECT_EQ(out.connections[0].upload, 0u);
  EXPECT_FALSE(out.connections[0].direct);
  EXPECT_EQ(out.connections[1].id, "x");
  // The second, empty "connections" array clears the one read first.
  ASSERT_TRUE(parse_connections_into(R"({"connections": [{"id": "y"}], "connections": []})", out));
  EXPECT_TRUE(out.connections.empty()) << "a repeated key starts the list anew";
}

TEST(TrafficMeter, ManyConnectionsAcrossPollsOfChangingSize) {
  // Thousands of ids, then a few of them, then many again: each poll is measured against exactly the
  // one before, whatever the table held earlier.
  auto conns = [](int from, int to, std::uint64_t bytes) {
    std::vector<CoreConnection> list;
    for (int i = from; i < to; ++i) list.push_back({"conn-" + std::to_string(i), bytes, 0, i % 2 == 0});
    return list;
  };
  TrafficMeter m;
  auto t = m.account(reply(0, 0, conns(0, 3000, 10)));
  EXPECT_EQ(t.proxied + t.direct, 30000u);
  // Ids 2990–2999 grew from 10 to 15, and ids 3000–3009 are new at 15.
  t = m.account(reply(0, 0, conns(2990, 3010, 15)));
  EXPECT_EQ(t.proxied + t.direct, 10u * 5 + 10u * 15) << "ten known ids grew by 5, ten are new";
  // Ids 0–2989 were absent from the previous poll, so they count whole at 20. Ids 2990–2999 grew
  // from 15 to 20.
  t = m.account(reply(0, 0, conns(0, 3000, 20)));
  EXPECT_EQ(t.proxied + t.direct, 10u * 5 + 2990u * 20) << "ids forgotten two polls ago count whole";
  // An identical poll adds nothing.
  t = m.account(reply(0, 0, conns(0, 3000, 20)));
  EXPECT_EQ(t.proxied + t.direct, 0u);
}

// A control API on the App's port whose replies the test sets.
class MonitorCycles : public testing::EngineFixture {
 protected:
  // The engine runs with a fixed clock. The handler records each path and, while `hold_` is set,
  // parks /connections requests. It then answers with the body set for the path, or "{}" when none
  // is set, and with `status_`.
  void SetUp() override {
    EngineFixture::SetUp();
    start([](AppInit& init) {
      init.clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)); };
    });
    api_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      paths_.push_back(req.path);
      if (req.path == "/connections" && hold_) {
        // `held_` counts parked requests. The notify wakes `wait_until_a_poll_is_held`.
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !hold_; });
      }
      const auto it = bodies_.find(req.path);
      res.status = status_;
      res.set_content(it == bodies_.end() ? std::string("{}") : it->second, "application/json");
    });
    api_.set_keep_alive_max_count(1);  // no idle connection keeps the server from stopping
    rvpn::testing::allow_port_in_time_wait(api_);
    // Binding to `app->api_port` is what routes the monitor's requests to this server.
    ASSERT_TRUE(api_.bind_to_port("127.0.0.1", app->api_port));
    // The server loop runs on its own thread, so `run` calls on the test thread can wait for its
    // replies.
    server_ = std::thread([this] { api_.listen_after_bind(); });
    // A stop before the server loop runs would be lost: wait until it runs.
    while (!api_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    // Held handlers are released first. A handler still waiting on `cv_` would keep `stop` and
    // `join` from finishing.
    release_polls();
    api_.stop();
    server_.join();
    EngineFixture::TearDown();
  }
  void set_body(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    bodies_[path] = body;
  }
  std::vector<std::string> take_paths() {
    std::lock_guard lock(mu_);
    return std::exchange(paths_, {});
  }
  void set_status(ConnState s) {
    run([this, s]() -> boost::asio::awaitable<void> { (co_await app->conn.write())->status = s; }());
  }

  // From `hold_polls` on, each /connections request waits, once it has arrived, until
  // `release_polls`.
  void hold_polls() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void wait_until_a_poll_is_held() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return held_ > 0; });
  }
  void release_polls() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // A cycle run from another thread, so that the test can act while its poll is held.
  std::future<void> cycle_in_background(TrafficMonitor& m) {
    // `launch::async` gives a real thread. The caller must `get()` the future while `m` is alive,
    // because `m` is captured by reference.
    return std::async(std::launch::async, [this, &m] { run(m.cycle()); });
  }

  httplib::Server api_;
  std::thread server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  // Never reset by the fixture. A test reusing it must clear it under `mu_`.
  int held_ = 0;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> paths_;
  int status_ = 200;
};

TEST_F(MonitorCycles, IdleCyclesAskNothingAndForgetHistory) {
  TrafficMonitor m(app);
  // These states count as idle: the cycle makes no request and emits nothing, but each cycle still
  // advances the tick, giving 3.
  for (ConnState s : {ConnState::off, ConnState::connecting, ConnState::error}) {
    set_status(s);
    run(m.cycle());
  }
  EXPECT_EQ(m.tick(), 3u);
  EXPECT_TRUE(take_paths().empty());
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(MonitorCycles, ScheduleOfServerLookupBroadcastAndSave) {
  // Status 401 is used for every reply here, including the proxy lookups.
  status_ = 401;  // a refused secret with a JSON body is still a successful poll
  set_body(
      "/connections",
      R"({"downloadTotal": 0, "connections": [{"id": "a", "download": 7, "upload": 1, "chains": ["direct"]}]})");
  set_body("/proxies/proxy", R"({"now": "auto"})");
  set_body("/proxies/auto", R"({"name": "auto"})");
  set_status(ConnState::reconnecting);
  TrafficMonitor m(app);
  // Tick 1 polls, then looks up the selector and follows its `now` to the "auto" group, then
  // broadcasts one state event.
  run(m.cycle());
  EXPECT_EQ(take_paths(), (std::vector<std::string>{"/connections", "/proxies/proxy", "/proxies/auto"}));
  EXPECT_EQ(app->conn.try_read()->now, "") << "auto group without `now`";
  EXPECT_EQ(app->conn.try_read()->status, ConnState::reconnecting) << "a good poll leaves the status";
  // The connection is seen first, so it counts whole: 7 + 1 = 8 direct.
  EXPECT_EQ(app->traffic.try_lock()->direct, 8u);
  EXPECT_EQ(shell->events_named("state").size(), 1u);

  set_body("/proxies/proxy", R"({"name": "proxy"})");
  // "oops" is not JSON, so every poll from tick 2 on fails.
  set_body("/connections", "oops");
  for (int i = 2; i <= 6; ++i) run(m.cycle());  // tick 6 fails: no lookup, no broadcast
  EXPECT_EQ(take_paths(), std::vector<std::string>(5, "/connections"));
  // Tick 6 is the fifth failure: the watchdog broadcasts reconnecting, then disconnects.
  EXPECT_EQ(shell->statuses(), (std::vector<std::string>{"reconnecting", "reconnecting", "off"}));
  // Nothing has been saved yet.
  EXPECT_FALSE(fs::exists(data_ / "traffic.json"));

  set_body("/connections", R"({"connections": []})");
  // Polls succeed again from tick 7 on, and the selector body now lacks `now`.
  set_status(ConnState::on);
  while (m.tick() < 11) run(m.cycle());
  EXPECT_EQ(app->conn.try_read()->now, "") << "a selector reply without `now` changes nothing";
  while (m.tick() < 30) run(m.cycle());
  EXPECT_TRUE(fs::exists(data_ / "traffic.json"));
  EXPECT_EQ(load_traffic(data_).direct, 8u);
  // One speed event from tick 1, plus one for each good cycle from tick 7 to tick 30 (24).
  EXPECT_EQ(shell->events_named("speed").size(), 1u + 24u);
}

TEST_F(MonitorCycles, ADisconnectWhileAPollRunsStands) {
  struct Case {
    const char* name;
    int good_before;      // good polls after the first, before the held one
    int failures_before;  // failed polls before the held one
    const char* held_reply;
    // Set when the held cycle broadcasts the state.
    bool broadcast_after;  // the held cycle is one that broadcasts the state
  };
  // The held poll succeeds with grown totals (on an ordinary cycle, and on tick 6, which looks up the
  // server and broadcasts), or is the fifth failure in a row (the watchdog's turn, here with
  // automatic reconnection on).
  const Case cases[] = {
      {"a good poll", 0, 0, R"({"downloadTotal": 5000, "uploadTotal": 700})", false},
      {"a good poll on tick 6", 4, 0, R"({"downloadTotal": 5000, "uploadTotal": 700})", true},
      {"the fifth failure", 0, 4, "[", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Automatic reconnection is on, so a watchdog failure would try to reconnect unless the
    // disconnect is respected.
    run([this]() -> boost::asio::awaitable<void> {
      (co_await app->settings.write())->auto_reconnect = true;
    }());
    set_status(ConnState::on);
    TrafficMonitor m(app);
    set_body("/connections", R"({"downloadTotal": 0, "uploadTotal": 0})");
    run(m.cycle());
    for (int i = 0; i < c.good_before; ++i) run(m.cycle());
    for (int i = 0; i < c.failures_before; ++i) {
      set_body("/connections", "[");
      run(m.cycle());
    }
    const auto speeds_before = shell->events_named("speed").size();
    const auto notes_before = shell->notes().size();
    set_body("/connections", c.held_reply);
    hold_polls();
    auto cycle = cycle_in_background(m);
    wait_until_a_poll_is_held();
    // The disconnect runs while the cycle's poll is parked in the handler. The release below lets
    // the cycle finish with the reply it had asked for.
    run(app->disconnect());
    const auto statuses_after_disconnect = shell->statuses();
    release_polls();
    cycle.get();
    EXPECT_EQ(status(), ConnState::off);
    EXPECT_EQ(app->conn.try_read()->down_speed, 0u);
    EXPECT_EQ(shell->events_named("speed").size(), speeds_before);
    EXPECT_EQ(shell->notes().size(), notes_before) << "no reconnection notice after the user's disconnect";
    // A broadcasting cycle still broadcasts, and what it shows is the disconnect's state.
    auto expected = statuses_after_disconnect;
    // A broadcasting cycle adds one more state event equal to the last one, showing the
    // disconnect's status.
    if (c.broadcast_after) expected.push_back(expected.back());
    EXPECT_EQ(shell->statuses(), expected) << "no state change after the disconnect";
    std::lock_guard lock(mu_);
    // Cleared so the next case waits for its own held poll instead of seeing this one.
    held_ = 0;
  }
}

TEST_F(MonitorCycles, WatchdogActsOnceOnTheFifthFailureInARow) {
  struct Case {
    const char* name;
    std::vector<bool> polls;  // true = good
    int actions;
  };
  // In the first case a success between two runs of four failures resets the count, so the
  // watchdog never acts. In the second, it acts on the fifth failure only, and the sixth adds no
  // notice.
  const Case cases[] = {
      {"four, a success, four", {false, false, false, false, true, false, false, false, false}, 0},
      {"six in a row", {false, false, false, false, false, false}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The watchdog's reconnect fails at the sign-in check and, with the kill switch on, leaves the
    // status at reconnecting.
    run([this]() -> boost::asio::awaitable<void> {
      (co_await app->settings.write())->kill_switch = true;
      (co_await app->account.write())->sub_url.clear();
    }());
    TrafficMonitor m(app);
    set_status(ConnState::on);
    const auto notes_before = shell->notes().size();
    for (bool good : c.polls) {
      // "{}" is a good reply; "[" is truncated JSON and fails.
      set_body("/connections", good ? "{}" : "[");
      run(m.cycle());
      if (c.actions == 0) {
        EXPECT_EQ(status(), ConnState::on);
      }
    }
    EXPECT_EQ(shell->notes().size() - notes_before, static_cast<std::size_t>(c.actions));
    if (c.actions) {
      EXPECT_EQ(m.failures(), 6u);
      EXPECT_EQ(status(), ConnState::reconnecting) << "no core, no disconnect";
    }
  }
}

TEST_F(MonitorCycles, WatchdogWithoutReconnectDisconnectsEvenWithNotificationsOff) {
  run([this]() -> boost::asio::awaitable<void> {
    auto s = co_await app->settings.write();
    s->notifications = false;
    s->auto_reconnect = false;
    s->kill_switch = false;
  }());
  set_status(ConnState::on);
  // An empty body fails to parse.
  set_body("/connections", "");
  TrafficMonitor m(app);
  // With reconnection off, the fifth failure broadcasts reconnecting and then disconnects.
  // Notifications are off, so no notice is sent.
  for (int i = 0; i < 5; ++i) run(m.cycle());
  EXPECT_TRUE(shell->notes().empty());
  EXPECT_EQ(status(), ConnState::off);
  EXPECT_EQ(shell->statuses(), (std::vector<std::string>{"reconnecting", "off"}));
  // The status is now off, so this cycle is idle.
  run(m.cycle());
  EXPECT_EQ(m.failures(), 0u) << "an idle cycle resets the monitor";
}

}  // namespace
}  // namespace rvpn

namespace rvpn {
namespace {

// The reading rules applied to a parsed document: the reference the one-pass reader must match.
std::optional<ConnectionsReply> reference_read(std::string_view body) {
  // Parsing without exceptions marks invalid input as discarded, which maps to no reply.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  ConnectionsReply out;
  if (!doc.is_object()) return out;
  auto count = [](const nlohmann::json& o, const char* k) -> std::uint64_t {
    const auto it = o.find(k);
    // Negative and fractional numbers are not unsigned and count 0. So does an integer too large
    // for uint64, which nlohmann::json stores as a floating-point number.
    return it != o.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  out.download_total = count(doc, "downloadTotal");
  out.upload_total = count(doc, "uploadTotal");
  const auto list = doc.find("connections");
  if (list == doc.end() || !list->is_array()) return out;
  for (const auto& e : *list) {
    CoreConnection c;
    if (e.is_object()) {
      const auto id = e.find("id");
      if (id != e.end() && id->is_string()) c.id = id->get<std::string>();
      c.download = count(e, "download");
      c.upload = count(e, "upload");
      const auto chains = e.find("chains");
      if (chains != e.end() && chains->is_array())
        for (const auto& tag : *chains) c.direct = c.direct || tag == "direct";
    }
    out.connections.push_back(c);
  }
  return out;
}

// Compares field by field, and treats two missing replies as equal.
bool same(const std::optional<ConnectionsReply>& a, const std::optional<ConnectionsReply>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->download_total != b->download_total || a->upload_total != b->upload_total ||
      a->connections.size() != b->connections.size())
    return false;
  for (std::size_t i = 0; i < a->connections.size(); ++i) {
    const auto &x = a->connections[i], &y = b->connections[i];
    if (x.id != y.id || x.download != y.download || x.upload != y.upload || x.direct != y.direct)
      return false;
  }
  return true;
}

TEST(ParseConnections, AgreesWithAParsedDocumentOnEveryCutAndBrokenByte) {
  // The sample holds string escapes, a surrogate pair, out-of-range and negative numbers,
  // exponents, non-ASCII text, nested containers and non-object list elements.
  const std::string sample =
      "{\"downloadTotal\":1234,\"uploadTotal\":-1,\"memory\":1.5e3,\"connections\":[{\"id\":"
      "\"\\u0061\\ud83d\\ude00b\","
      "\"download\":18446744073709551615,\"upload\":18446744073709551616,\"chains\":[\"x\",\"d\\u0069rect\"],"
      "\"metadata\":{\"host\":\"пример.рф\",\"tags\":[true,false,null,0,-0,1E+2]}},{\"id\":\"\\\"\\\\\\/"
      "\\b\\f\\n\\r\\t\","
      "\"chains\":[\"direct\"],\"upload\":7} , [] , \"s\" ],\"x\":{}}";
  ASSERT_TRUE(same(parse_connections(sample), reference_read(sample)));
  // The tag written with an escape must be decoded before it is compared, so this connection
  // counts as direct.
  ASSERT_TRUE(parse_connections(sample)->connections[0].direct);
  // The escapes in the id are decoded, and the surrogate pair is joined into one 4-byte UTF-8
  // character.
  EXPECT_EQ(parse_connections(sample)->connections[0].id, "a\U0001F600b");
  // Every cut, from the empty string up to one byte short of the whole, must get the same verdict
  // from both readers.
  for (std::size_t cut = 0; cut < sample.size(); ++cut) {
    const std::string_view prefix(sample.data(), cut);
    ASSERT_TRUE(same(parse_connections(prefix), reference_read(prefix))) << "cut at " << cut;
  }
  const char replacements[] = {'"',    '\\',   '{',    '}',    '[',    ']',   ',',    ':',
                               '0',    '-',    'e',    '.',    'u',    ' ',   '\x01', '\x7f',
                               '\x80', '\xbf', '\xc0', '\xed', '\xf5', '\xff'};
  // Every position is replaced in turn by each listed character, and both readers must agree on
  // each result.
  for (std::size_t at = 0; at < sample.size(); ++at) {
    for (char r : replacements) {
      std::string broken = sample;
      broken[at] = r;
      ASSERT_TRUE(same(parse_connections(broken), reference_read(broken)))
          << "byte " << at << " replaced by " << static_cast<int>(static_cast<unsigned char>(r));
    }
  }
}

}  // namespace
}  // namespace rvpn
