#include "engine/traffic_monitor.h"
#include "../../reuse_port.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "../../../integration/engine_fixture.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A reply as the reader hands it over: its totals and every element of `connections` in order.
struct ConnectionsReply {
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  std::vector<CoreConnection> connections;
};

// Keeps every element the reader gives.
class Collector final : public ConnectionsSink {
 public:
  explicit Collector(ConnectionsReply& out) : out_(out) {}
  void restart() override { out_.connections.clear(); }
  bool add(const CoreConnection& c) override {
    out_.connections.push_back(c);
    return true;
  }

 private:
  ConnectionsReply& out_;
};

std::optional<ConnectionsReply> parse_connections(std::string_view body) {
  ConnectionsReply out;
  Collector sink(out);
  const auto totals = read_connections(body, sink);
  if (!totals) return std::nullopt;
  out.download_total = totals->download_total;
  out.upload_total = totals->upload_total;
  return out;
}

TEST(ParseConnections, ReadingRules) {
  EXPECT_FALSE(parse_connections("not json"));
  EXPECT_FALSE(parse_connections(R"({"downloadTotal": 1)"));
  EXPECT_FALSE(parse_connections(""));

  auto odd = parse_connections(R"([1, 2])");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->download_total, 0u);
  EXPECT_TRUE(odd->connections.empty());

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

  auto last = parse_connections(R"({"connections": [{"id": "x"}], "connections": {"id": "y"}})");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->connections.empty());
}

// One successful poll of the meter with the given reply.
CycleTraffic account(TrafficMeter& m, std::uint64_t down, std::uint64_t up,
                     const std::vector<CoreConnection>& conns) {
  m.restart();
  for (const CoreConnection& c : conns) EXPECT_TRUE(m.add(c));
  return m.finish({down, up});
}

TEST(TrafficMeter, SpeedsAndGrowthPerConnection) {
  TrafficMeter m;
  auto t = account(m, 100, 50, {{"a", 60, 10, false}, {"d", 5, 5, true}});
  EXPECT_EQ(t.down_speed, 0u);
  EXPECT_EQ(t.up_speed, 0u);
  EXPECT_EQ(t.proxied, 70u) << "a connection seen first counts whole";
  EXPECT_EQ(t.direct, 10u);

  t = account(m, 160, 40, {{"a", 100, 8, false}, {"a", 70, 20, false}, {"n", 1, 1, false}});
  EXPECT_EQ(t.down_speed, 60u);
  EXPECT_EQ(t.up_speed, 0u) << "totals that fall give 0";
  EXPECT_EQ(t.proxied, 40u + 0u + 10u + 10u + 2u) << "both 'a' measured against the previous poll";

  t = account(m, 160, 40, {{"a", 75, 20, false}});
  EXPECT_EQ(t.proxied, 5u) << "the second 'a' of the previous poll was kept";

  m.reset();
  t = account(m, kMax, kMax, {{"a", kMax, kMax, false}, {"b", kMax, 1, false}});
  EXPECT_EQ(t.down_speed, 0u);
  EXPECT_EQ(t.proxied, kMax) << "sums saturate";
}

TEST(ParseConnections, AReusedReaderHoldsOnlyTheNewReply) {
  // One reader for every reply, as the monitor keeps it.
  ConnectionsReader reader;
  ConnectionsReply out;
  Collector sink(out);
  const auto read = [&](std::string_view body) {
    reader.start(sink);
    return reader.feed(body) && reader.finish();
  };
  ASSERT_TRUE(
      read(R"({"downloadTotal": 9, "connections": [{"id": "long-id-beyond-short-strings", "download": 5,
          "upload": 6, "chains": ["direct"]}, {"id": "b"}, {"id": "c"}]})"));
  ASSERT_EQ(out.connections.size(), 3u);
  EXPECT_EQ(reader.totals().download_total, 9u);
  // Fewer connections, no totals, fields missing: nothing of the earlier reply shows through.
  ASSERT_TRUE(read(R"({"connections": [{"chains": []}, {"id": "x"}]})"));
  EXPECT_EQ(reader.totals().download_total, 0u);
  ASSERT_EQ(out.connections.size(), 2u);
  EXPECT_EQ(out.connections[0].id, "");
  EXPECT_EQ(out.connections[0].download, 0u);
  EXPECT_EQ(out.connections[0].upload, 0u);
  EXPECT_FALSE(out.connections[0].direct);
  EXPECT_EQ(out.connections[1].id, "x");
  ASSERT_TRUE(read(R"({"connections": [{"id": "y"}], "connections": []})"));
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
  auto t = account(m, 0, 0, conns(0, 3000, 10));
  EXPECT_EQ(t.proxied + t.direct, 30000u);
  t = account(m, 0, 0, conns(2990, 3010, 15));
  EXPECT_EQ(t.proxied + t.direct, 10u * 5 + 10u * 15) << "ten known ids grew by 5, ten are new";
  t = account(m, 0, 0, conns(0, 3000, 20));
  EXPECT_EQ(t.proxied + t.direct, 10u * 5 + 2990u * 20) << "ids forgotten two polls ago count whole";
  t = account(m, 0, 0, conns(0, 3000, 20));
  EXPECT_EQ(t.proxied + t.direct, 0u);
}

// A poll's reading straight into the meter, as the monitor does it: the growth of the poll, or none
// when the reading failed.
std::optional<CycleTraffic> poll_meter(TrafficMeter& m, std::string_view body) {
  ConnectionsReader reader;
  reader.start(m);
  if (!reader.feed(body) || !reader.finish()) return std::nullopt;
  return m.finish(reader.totals());
}

// `{"connections":[` the n elements `element(i)` `]}`.
std::string connection_list(std::size_t n, const std::function<std::string(std::size_t)>& element) {
  std::string body = R"({"connections":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) body += ',';
    body += element(i);
  }
  return body + "]}";
}

TEST(TrafficMeter, ElementsWithAnIdAlreadySeenCostNoMemory) {
  // Elements without an id all have the id "" by the reading rules, so they are one connection.
  const std::size_t n = 200'000;
  struct Case {
    const char* name;
    std::function<std::string(std::size_t)> element;
    std::size_t ids;
    std::uint64_t bytes;  // counted on the first poll
  };
  const Case cases[] = {
      {"empty elements", [](std::size_t) { return std::string("{}"); }, 1, 0},
      {"elements of other shapes", [](std::size_t i) { return i % 2 ? "[]" : R"({"download":1})"; }, 1,
       n / 2},
      {"one id with growing counts",
       [](std::size_t i) { return R"({"id":"a","download":)" + std::to_string(i) + "}"; }, 1,
       std::uint64_t{n} * (n - 1) / 2},
      {"three ids in turn",
       [](std::size_t i) { return R"({"id":"c)" + std::to_string(i % 3) + R"(","upload":1})"; }, 3, n},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficMeter m;
    const auto t = poll_meter(m, connection_list(n, c.element));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->proxied, c.bytes);
    EXPECT_EQ(m.remembered(), c.ids);
    EXPECT_LT(m.memory(), 4096u) << "memory follows the distinct ids, not the elements";
  }
}

// `{"connections":[` n elements `]}` with the distinct ids `head` i `tail`, written as fast as the
// slowest test build allows: a bound of hundreds of thousands of them is what they test.
std::string distinct_ids(std::size_t n, std::string_view head, std::string_view tail = "") {
  std::string body = R"({"connections":[)";
  body.reserve(body.size() + n * (head.size() + tail.size() + 20));
  for (std::size_t i = 0; i < n; ++i) {
    body += i == 0 ? R"({"id":")" : R"(,{"id":")";
    body += head;
    char digits[20];
    body.append(digits, std::to_chars(digits, digits + sizeof digits, i).ptr);
    body += tail;
  }
  return body + "]}";
}

TEST(ConnectionTable, TakesIdsUpToItsBoundsAndNoMore) {
  const std::hash<std::string_view> hash;
  const auto put = [&](ConnectionTable& t, std::string_view id, std::uint64_t down) {
    return t.put(id, hash(id), {down, 0}, 3, 8);
  };
  ConnectionTable t;
  EXPECT_TRUE(put(t, "ab", 1));
  EXPECT_TRUE(put(t, "", 2));
  EXPECT_TRUE(put(t, "cdefgh", 3)) << "3 ids of 8 bytes: at both bounds";
  EXPECT_FALSE(put(t, "x", 4));
  EXPECT_TRUE(put(t, "ab", 5)) << "an id already there only takes new counts";
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.find("ab", hash("ab"))->download, 5u);
  EXPECT_EQ(t.find("x", hash("x")), nullptr);

  t.clear();
  EXPECT_TRUE(put(t, "abcdefg", 1));
  EXPECT_FALSE(put(t, "hi", 2)) << "9 bytes of ids";
  EXPECT_TRUE(put(t, "h", 2));
  EXPECT_EQ(t.size(), 2u);
}

TEST(TrafficMeter, APollsMemoryIsBoundedAndAReplyBeyondTheBoundsFails) {
  // Ids as long as a string may be, with room for their numbers.
  const std::string long_id(kMaxConnectionsToken - 16, 'x');
  struct Case {
    const char* name;
    std::function<std::string()> body;
    bool readable;
    std::size_t ids;
  };
  const Case cases[] = {
      {"200,000 connections in the core's shape",
       [] {
         return distinct_ids(200'000, "0f6e-0000-4000-8000-",
                             R"(","metadata":{"network":"tcp"},"upload":1,"download":2,)"
                             R"("chains":["server-1","auto","proxy"]})");
       },
       true, 200'000},
      {"more ids than the bound",
       [] { return distinct_ids(TrafficMeter::kMaxConnections + 1, "c", R"("})"); }, false, 0},
      {"more bytes of ids than the bound",
       [&] { return distinct_ids(TrafficMeter::kMaxIdBytes / long_id.size() + 1, long_id, R"("})"); }, false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficMeter m;
    ASSERT_TRUE(poll_meter(m, R"({"connections":[{"id":"kept","download":10}]})"));
    const std::string body = c.body();
    const auto t = poll_meter(m, body);
    ASSERT_EQ(t.has_value(), c.readable);
    if (!c.readable) {
      ConnectionsReply all;
      Collector sink(all);
      ASSERT_TRUE(read_connections(body, sink)) << "the reader alone takes the reply: the meter refused it";
    }
    EXPECT_LE(m.memory(), std::size_t{128} << 20) << "one poll's memory is bounded whatever the reply";
    if (c.readable) {
      EXPECT_EQ(m.remembered(), c.ids);
      continue;
    }
    // A failed reading leaves the memory of the last successful poll.
    EXPECT_EQ(m.remembered(), 1u);
    const auto next = poll_meter(m, R"({"connections":[{"id":"kept","download":15}]})");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->proxied, 5u);
    EXPECT_LT(m.memory(), std::size_t{1} << 20) << "the memory of the refused reply was given back";
  }
}

// A control API on the App's port whose replies the test sets.
class MonitorCycles : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    start([](AppInit& init) {
      init.clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)); };
    });
    api_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      paths_.push_back(req.path);
      if (req.path == "/connections" && hold_) {
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !hold_; });
      }
      const auto it = bodies_.find(req.path);
      res.status = status_;
      // Served from the shared text without copies: a reply may be tens of MiB. (A provider of no
      // bytes would send no length.)
      auto body = it == bodies_.end() ? std::make_shared<const std::string>("{}") : it->second;
      if (body->empty()) return res.set_content("", "application/json");
      res.set_content_provider(body->size(), "application/json",
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset,
                                                   std::min(length, body->size() - offset));
                               });
    });
    api_.set_keep_alive_max_count(1);  // no idle connection keeps the server from stopping
    rvpn::testing::allow_port_in_time_wait(api_);
    ASSERT_TRUE(api_.bind_to_port("127.0.0.1", app->api_port));
    server_ = std::thread([this] { api_.listen_after_bind(); });
    // A stop before the server loop runs would be lost: wait until it runs.
    while (!api_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    release_polls();
    api_.stop();
    server_.join();
    EngineFixture::TearDown();
  }
  void set_body(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::make_shared<const std::string>(body);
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
    return std::async(std::launch::async, [this, &m] { run(m.cycle()); });
  }

  httplib::Server api_;
  std::thread server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int held_ = 0;
  std::map<std::string, std::shared_ptr<const std::string>> bodies_;
  std::vector<std::string> paths_;
  int status_ = 200;
};

TEST_F(MonitorCycles, IdleCyclesAskNothingAndForgetHistory) {
  TrafficMonitor m(app);
  for (ConnState s : {ConnState::off, ConnState::connecting, ConnState::error}) {
    set_status(s);
    run(m.cycle());
  }
  EXPECT_EQ(m.tick(), 3u);
  EXPECT_TRUE(take_paths().empty());
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(MonitorCycles, ScheduleOfServerLookupBroadcastAndSave) {
  status_ = 401;  // a refused secret with a JSON body is still a successful poll
  set_body(
      "/connections",
      R"({"downloadTotal": 0, "connections": [{"id": "a", "download": 7, "upload": 1, "chains": ["direct"]}]})");
  set_body("/proxies/proxy", R"({"now": "auto"})");
  set_body("/proxies/auto", R"({"name": "auto"})");
  set_status(ConnState::reconnecting);
  TrafficMonitor m(app);
  run(m.cycle());
  EXPECT_EQ(take_paths(), (std::vector<std::string>{"/connections", "/proxies/proxy", "/proxies/auto"}));
  EXPECT_EQ(app->conn.try_read()->now, "") << "auto group without `now`";
  EXPECT_EQ(app->conn.try_read()->status, ConnState::reconnecting) << "a good poll leaves the status";
  EXPECT_EQ(app->traffic.try_lock()->direct, 8u);
  EXPECT_EQ(shell->events_named("state").size(), 1u);

  set_body("/proxies/proxy", R"({"name": "proxy"})");
  set_body("/connections", "oops");
  for (int i = 2; i <= 6; ++i) run(m.cycle());  // tick 6 fails: no lookup, no broadcast
  EXPECT_EQ(take_paths(), std::vector<std::string>(5, "/connections"));
  // Tick 6 is the fifth failure: the watchdog broadcasts reconnecting, then disconnects.
  EXPECT_EQ(shell->statuses(), (std::vector<std::string>{"reconnecting", "reconnecting", "off"}));
  EXPECT_FALSE(fs::exists(data_ / "traffic.json"));

  set_body("/connections", R"({"connections": []})");
  set_status(ConnState::on);
  while (m.tick() < 11) run(m.cycle());
  EXPECT_EQ(app->conn.try_read()->now, "") << "a selector reply without `now` changes nothing";
  while (m.tick() < 30) run(m.cycle());
  EXPECT_TRUE(fs::exists(data_ / "traffic.json"));
  EXPECT_EQ(load_traffic(data_).direct, 8u);
  EXPECT_EQ(shell->events_named("speed").size(), 1u + 24u);
}

// A NUL byte does not end a selector's or group's reply: what follows the JSON makes the reply
// unreadable, and an unreadable reply names no server.
TEST_F(MonitorCycles, ASelectorOrGroupReplyWithBytesAfterItsValueNamesNoServer) {
  const auto with_nul = [](std::string json) { return json + '\0' + "garbage"; };
  struct Case {
    std::string selector;
    std::string group;
    std::string now;  // the server shown after the lookup
  };
  const Case cases[] = {
      {with_nul(R"({"now": "Нидерланды 1"})"), "{}", "before"},
      {R"({"now": "auto"})", with_nul(R"({"now": "Нидерланды 2"})"), "before"},
      {R"({"now": "auto"})", R"({"now": "Нидерланды 2"})", "Нидерланды 2"},
  };
  set_body("/connections", R"({"connections": []})");
  set_status(ConnState::on);
  run([this]() -> boost::asio::awaitable<void> { (co_await app->conn.write())->now = "before"; }());
  TrafficMonitor m(app);
  for (const Case& c : cases) {
    set_body("/proxies/proxy", c.selector);
    set_body("/proxies/auto", c.group);
    run(m.cycle());  // ticks 1, 6 and 11 look the server up
    EXPECT_EQ(app->conn.try_read()->now, c.now) << c.selector << " / " << c.group;
    while (m.tick() % TrafficMonitor::kServerEvery != 0) run(m.cycle());
  }
}

TEST_F(MonitorCycles, AReplyOfAnySizeIsReadAsItArrives) {
  // 20 MiB, some 30,000 open connections in the core's shape, as a torrent client keeps. Under
  // ThreadSanitizer, which slows each byte of the reading many times over, a reply still well over
  // the 8 MiB a body could once take keeps every poll far within the request's time-out.
#if defined(__SANITIZE_THREAD__)
  const std::size_t size = std::size_t{10} << 20;
#else
  const std::size_t size = std::size_t{20} << 20;
#endif
  const std::string program = "/home/user/.local/share/torrents/" + std::string(300, 'x');
  std::string body = R"({"downloadTotal":5000,"uploadTotal":700,"connections":[)";
  body.reserve(size + 4096);
  std::uint64_t proxied = 0, direct = 0;
  for (std::uint64_t i = 0; body.size() < size; ++i) {
    const std::uint64_t down = 1000 + i, up = i % 7;
    (i % 4 == 0 ? direct : proxied) += down + up;
    if (i != 0) body += ',';
    body += R"({"id":"0f6e)";
    body += std::to_string(100000 + i);
    body += R"(-0000-4000-8000-000000000000","metadata":{"network":"tcp","type":"tun/tun-in",)"
            R"("sourceIP":"172.19.0.1","sourcePort":"51000","destinationPort":"6881","host":"peer)";
    body += std::to_string(i);
    body += R"(.example.net","processPath":")";
    body += program;
    body += R"("},"upload":)";
    body += std::to_string(up);
    body += R"(,"download":)";
    body += std::to_string(down);
    body += R"(,"start":"2026-12-13T10:00:00.000000000Z","chains":)";
    body += i % 4 == 0 ? R"(["direct"])" : R"(["server-1","auto","proxy"])";
    body += R"(,"rule":"final","rulePayload":""})";
  }
  body += "]}";
  set_body("/connections", body);
  set_status(ConnState::on);
  TrafficMonitor m(app);
  for (int poll = 1; poll <= 6; ++poll) {
    run(m.cycle());
    ASSERT_EQ(m.failures(), 0u) << "poll " << poll;
  }
  EXPECT_EQ(status(), ConnState::on);
  EXPECT_TRUE(shell->notes().empty());
  EXPECT_EQ(app->traffic.try_lock()->proxy, proxied) << "every connection counts once, on the first poll";
  EXPECT_EQ(app->traffic.try_lock()->direct, direct);

  // Without its last byte the reply is no JSON value: only its end shows it.
  body.pop_back();
  set_body("/connections", body);
  run(m.cycle());
  EXPECT_EQ(m.failures(), 1u);
}

TEST_F(MonitorCycles, AReplyBeyondTheBoundsIsAFailedPoll) {
  set_status(ConnState::on);
  TrafficMonitor m(app);
  set_body("/connections", R"({"downloadTotal":100,"connections":[{"id":"kept","download":10}]})");
  run(m.cycle());
  ASSERT_EQ(m.failures(), 0u);
  // More connections than the meter keeps: the reading stops there, and the poll fails like any other.
  set_body("/connections", distinct_ids(TrafficMeter::kMaxConnections + 1, "c", R"(","download":1})"));
  run(m.cycle());
  EXPECT_EQ(m.failures(), 1u);
  EXPECT_EQ(app->traffic.try_lock()->proxy, 10u);
  // The next poll is measured against the last successful one.
  set_body("/connections", R"({"downloadTotal":160,"connections":[{"id":"kept","download":15}]})");
  run(m.cycle());
  EXPECT_EQ(m.failures(), 0u);
  EXPECT_EQ(app->traffic.try_lock()->proxy, 15u);
  EXPECT_EQ(app->conn.try_read()->down_speed, 60u);
}

TEST_F(MonitorCycles, ADisconnectWhileAPollRunsStands) {
  struct Case {
    const char* name;
    int good_before;      // good polls after the first, before the held one
    int failures_before;  // failed polls before the held one
    const char* held_reply;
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
    if (c.broadcast_after) expected.push_back(expected.back());
    EXPECT_EQ(shell->statuses(), expected) << "no state change after the disconnect";
    std::lock_guard lock(mu_);
    held_ = 0;
  }
}

TEST_F(MonitorCycles, WatchdogActsOnceOnTheFifthFailureInARow) {
  struct Case {
    const char* name;
    std::vector<bool> polls;  // true = good
    int actions;
  };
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
  set_body("/connections", "");
  TrafficMonitor m(app);
  for (int i = 0; i < 5; ++i) run(m.cycle());
  EXPECT_TRUE(shell->notes().empty());
  EXPECT_EQ(status(), ConnState::off);
  EXPECT_EQ(shell->statuses(), (std::vector<std::string>{"reconnecting", "off"}));
  run(m.cycle());
  EXPECT_EQ(m.failures(), 0u) << "an idle cycle resets the monitor";
}

}  // namespace
}  // namespace rvpn

namespace rvpn {
namespace {

// The reading rules applied to a parsed document: the reference the one-pass reader must match.
std::optional<ConnectionsReply> reference_read(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  ConnectionsReply out;
  if (!doc.is_object()) return out;
  auto count = [](const nlohmann::json& o, const char* k) -> std::uint64_t {
    const auto it = o.find(k);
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

// The reading of a body given in pieces of `size` bytes (the last one shorter), as the monitor's
// transfer hands it over.
std::optional<ConnectionsReply> read_in_pieces(std::string_view body, std::size_t size) {
  ConnectionsReply out;
  Collector sink(out);
  ConnectionsReader reader;
  reader.start(sink);
  for (std::size_t at = 0; at < body.size(); at += size)
    if (!reader.feed(body.substr(at, size))) return std::nullopt;
  if (!reader.finish()) return std::nullopt;
  out.download_total = reader.totals().download_total;
  out.upload_total = reader.totals().upload_total;
  return out;
}

// Every feature of the grammar the reader checks, and every key it reads.
const std::string kSample =
    "{\"downloadTotal\":1234,\"uploadTotal\":-1,\"memory\":1.5e3,\"connections\":[{\"id\":"
    "\"\\u0061\\ud83d\\ude00b\","
    "\"download\":18446744073709551615,\"upload\":18446744073709551616,\"chains\":[\"x\",\"d\\u0069rect\"],"
    "\"metadata\":{\"host\":\"пример.рф\",\"tags\":[true,false,null,0,-0,1E+2]}},{\"id\":\"\\\"\\\\\\/"
    "\\b\\f\\n\\r\\t\","
    "\"chains\":[\"direct\"],\"upload\":7} , [] , \"s\" ],\"x\":{}}";

TEST(ParseConnections, AgreesWithAParsedDocumentOnEveryCutAndBrokenByte) {
  const std::string& sample = kSample;
  ASSERT_TRUE(same(parse_connections(sample), reference_read(sample)));
  ASSERT_TRUE(parse_connections(sample)->connections[0].direct);
  EXPECT_EQ(parse_connections(sample)->connections[0].id, "a\U0001F600b");
  for (std::size_t cut = 0; cut < sample.size(); ++cut) {
    const std::string_view prefix(sample.data(), cut);
    ASSERT_TRUE(same(parse_connections(prefix), reference_read(prefix))) << "cut at " << cut;
    ASSERT_TRUE(same(read_in_pieces(prefix, 1), reference_read(prefix))) << "bytewise, cut at " << cut;
  }
  const char replacements[] = {'"',    '\\',   '{',    '}',    '[',    ']',   ',',    ':',
                               '0',    '-',    'e',    '.',    'u',    ' ',   '\x01', '\x7f',
                               '\x80', '\xbf', '\xc0', '\xed', '\xf5', '\xff'};
  for (std::size_t at = 0; at < sample.size(); ++at) {
    for (char r : replacements) {
      std::string broken = sample;
      broken[at] = r;
      ASSERT_TRUE(same(parse_connections(broken), reference_read(broken)))
          << "byte " << at << " replaced by " << static_cast<int>(static_cast<unsigned char>(r));
      ASSERT_TRUE(same(read_in_pieces(broken, 1), reference_read(broken)))
          << "bytewise, byte " << at << " replaced by " << static_cast<int>(static_cast<unsigned char>(r));
    }
  }
}

TEST(ParseConnections, APieceMayEndAnywhere) {
  // Besides the sample: values that end only with the body (a number), and tokens of every kind on
  // their own.
  const std::string bodies[] = {kSample,
                                " 12345 ",
                                "-1.5e+3",
                                "18446744073709551616",
                                "[true,null]",
                                "\"\\ud83d\\ude00\\n\u00e9\"",
                                "{\"connections\":[{}]}"};
  // One reader and one sink for every reading, as the monitor keeps them.
  ConnectionsReader reader;
  ConnectionsReply out;
  Collector sink(out);
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const auto whole = reference_read(body);
    ASSERT_TRUE(whole);
    for (std::size_t at = 0; at <= body.size(); ++at) {
      reader.start(sink);
      ASSERT_TRUE(reader.feed(body.substr(0, at)) && reader.feed("") && reader.feed(body.substr(at)) &&
                  reader.finish())
          << "split at " << at;
      out.download_total = reader.totals().download_total;
      out.upload_total = reader.totals().upload_total;
      ASSERT_TRUE(same(out, whole)) << "split at " << at;
    }
    for (std::size_t size : {2, 3, 5, 8, 13, 64})
      ASSERT_TRUE(same(read_in_pieces(body, size), whole)) << "pieces of " << size;
  }
}

TEST(ParseConnections, NumbersOfEveryShape) {
  // A byte count is an unsigned 64-bit integer; any other number counts as 0, however small. A number
  // too large for a double is no JSON value, as the JSON library has it.
  struct Case {
    std::string number;
    bool readable;
    std::uint64_t count = 0;
  };
  const Case cases[] = {
      {"0", true},
      {"12", true, 12},
      {"18446744073709551615", true, kMax},
      {"18446744073709551616", true},
      {"-0", true},
      {"-12", true},
      {"1.0", true},
      {"1E2", true},
      {"1.7e308", true},
      {"4.9e-324", true},
      {"2e-324", true},
      {"1e-400", true},
      {"-1e-400", true},
      {"1e-99999999999999999999", true},
      {"0." + std::string(400, '0') + "1", true},
      {"0e99999999999999999999", true},
      {"1.8e308", false},
      {"1e400", false},
      {"-1e400", false},
      {"1e99999999999999999999", false},
      {"1" + std::string(400, '0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string body = R"({"downloadTotal":)" + c.number + R"(,"x":[)" + c.number +
                             R"(],"connections":[{"id":"a","upload":)" + c.number + "}]}";
    EXPECT_EQ(reference_read(body).has_value(), c.readable) << "as the JSON library reads it";
    for (std::size_t size : {body.size(), std::size_t{1}, std::size_t{7}}) {
      const auto r = read_in_pieces(body, size);
      ASSERT_EQ(r.has_value(), c.readable) << "pieces of " << size;
      if (!r) continue;
      EXPECT_EQ(r->download_total, c.count);
      EXPECT_EQ(r->connections.at(0).upload, c.count);
    }
    // A number that ends only with the body.
    EXPECT_EQ(read_in_pieces(c.number, 3).has_value(), c.readable);
  }
}

TEST(ParseConnections, BoundsEndAnInvalidOrEndlessReply) {
  const std::size_t depth = kMaxConnectionsDepth, token = kMaxConnectionsToken;
  const auto with_id = [](std::size_t length) {
    return R"({"connections":[{"id":")" + std::string(length, 'a') + R"("}]})";
  };
  struct Case {
    const char* name;
    std::string body;
    bool readable;
  };
  const Case cases[] = {
      {"nesting at the bound", std::string(depth, '[') + std::string(depth, ']'), true},
      {"nesting beyond it", std::string(depth + 1, '[') + std::string(depth + 1, ']'), false},
      {"an id at the bound (quotes included)", with_id(token - 2), true},
      {"an id beyond it", with_id(token - 1), false},
      {"a string nothing reads, beyond it", R"({"x":")" + std::string(token - 1, 'a') + R"("})", false},
      {"a number at the bound", "0." + std::string(token - 2, '5'), true},
      {"a number beyond it", "[0." + std::string(token - 1, '5') + "]", false},
  };
  for (const Case& c : cases) {
    for (std::size_t size : {c.body.size(), std::size_t{4096}, std::size_t{7}})
      EXPECT_EQ(read_in_pieces(c.body, size).has_value(), c.readable) << c.name << ", pieces of " << size;
  }
  EXPECT_EQ(parse_connections(with_id(token - 2))->connections.at(0).id.size(), token - 2);

  // An endless reply fails once it breaks a bound, and stays failed whatever follows.
  for (const char* head : {R"({"connections":[{"id":")", "[", R"({"a":-0.)"}) {
    SCOPED_TRACE(head);
    const std::string piece(64 << 10, head[std::strlen(head) - 1] == '.' ? '5' : *head == '[' ? '[' : 'a');
    ConnectionsReader reader;
    ConnectionsReply out;
    Collector sink(out);
    reader.start(sink);
    ASSERT_TRUE(reader.feed(head));
    std::size_t fed = 0;
    while (reader.feed(piece)) {
      fed += piece.size();
      ASSERT_LE(fed, token) << "the reply runs on";
    }
    EXPECT_FALSE(reader.feed("\"}]}"));
    EXPECT_FALSE(reader.finish());
  }
}

}  // namespace
}  // namespace rvpn
