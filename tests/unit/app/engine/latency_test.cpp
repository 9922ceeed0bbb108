#include "engine/latency.h"
#include "../../proc_files.h"
#include "../../reuse_port.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../../../integration/engine_fixture.h"
#include "../scripted_service.h"
#include "net/name_lookup.h"

namespace rvpn {
namespace {

using boost::asio::ip::tcp;

// A listening TCP socket on a loopback address that never accepts (the kernel completes the
// handshakes while the backlog has room). IPv4 uses 127.0.0.2: 127.0.0.1 marks a placeholder server.
class Listener {
 public:
  explicit Listener(bool v6 = false, int backlog = 512) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(0x7F000002);
      len = sizeof *a;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, backlog) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // Connects to an IPv4 listener once, never accepted: with a backlog of 0 its queue is then full and
  // further handshakes are dropped, so connections to it wait for their deadline. The socket, or -1.
  int fill() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002);
    a.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.2 with nothing listening.
std::uint16_t closed_port() {
  Listener l;
  return l.port();
}

// A name server on 127.0.0.1 for the lookups of a test. "v4.test" has the address 127.0.0.2,
// "dual.test" 127.0.0.2 and 2001:db8::2; a name whose first label starts with "hang" never gets an
// answer, one that starts with "held" gets 127.0.0.2 once release() is called; no other name exists.
class FakeDns {
 public:
  FakeDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("fake name server: no socket");
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDns() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
    ::close(fd_);
  }
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }
  // How many queries for `name` came.
  int asked(const std::string& name) {
    std::lock_guard lock(mu_);
    return asked_[name];
  }
  // Waits until queries for `n` different "held" names have come.
  void wait_held(std::size_t n) {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return held_names_.size() >= n; });
  }
  // Answers the held queries, and the later ones at once.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    for (const auto& [query, from] : held_) reply(query, from);
    held_.clear();
  }

 private:
  void serve() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) handle(std::string(buf, static_cast<std::size_t>(n)), from);
    }
  }
  // The question's name (lower case) and where the question ends; none when malformed.
  static std::optional<std::pair<std::string, std::size_t>> question(const std::string& q) {
    std::string name;
    std::size_t at = 12;
    while (at < q.size() && q[at] != 0) {
      const std::size_t len = static_cast<unsigned char>(q[at]);
      if (len > 63 || at + 1 + len >= q.size()) return std::nullopt;
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[at + 1 + i]));
      at += 1 + len;
    }
    at += 1 + 4;  // the root label, the type and the class
    if (at > q.size()) return std::nullopt;
    return std::pair{name, at};
  }
  void handle(const std::string& query, const sockaddr_in& from) {
    const auto asked = question(query);
    if (!asked) return;
    const std::string& name = asked->first;
    std::lock_guard lock(mu_);
    ++asked_[name];
    if (name.starts_with("hang")) return;
    if (name.starts_with("held") && !released_) {
      held_.emplace_back(query, from);
      held_names_.insert(name);
      arrived_.notify_all();
      return;
    }
    reply(query, from);
  }
  // Under mu_.
  void reply(const std::string& query, const sockaddr_in& to) {
    const auto [name, end] = *question(query);
    const int type =
        static_cast<unsigned char>(query[end - 4]) << 8 | static_cast<unsigned char>(query[end - 3]);
    const std::string v4("\x7f\x00\x00\x02", 4);
    const std::string v6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x02", 16);
    std::vector<std::string> records;
    const bool exists = name == "v4.test" || name == "dual.test" || name.starts_with("held");
    if (exists && type == 1) records.push_back(v4);
    if (name == "dual.test" && type == 28) records.push_back(v6);
    std::string r = query.substr(0, end);
    r[2] = static_cast<char>(0x80 | (query[2] & 0x79));  // an answer, with the opcode and RD asked
    r[3] = static_cast<char>(exists ? 0x80 : 0x83);      // recursion available; "no such name"
    r[6] = 0;
    r[7] = static_cast<char>(records.size());
    for (int i = 8; i < 12; ++i) r[i] = 0;
    for (const std::string& data : records) {
      r += std::string("\xc0\x0c", 2);  // the question's name
      r += static_cast<char>(type >> 8);
      r += static_cast<char>(type);
      r += std::string("\x00\x01\x00\x00\x00\x3c", 6);  // class IN, one minute
      r += static_cast<char>(data.size() >> 8);
      r += static_cast<char>(data.size());
      r += data;
    }
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  int fd_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::map<std::string, int> asked_;
  std::vector<std::pair<std::string, sockaddr_in>> held_;
  std::set<std::string> held_names_;
  bool released_ = false;
};

TEST(DelayFromReply, OnlyAPositiveWholeNumberCounts) {
  struct Case {
    const char* body;
    std::optional<std::uint32_t> ms;
  };
  const Case cases[] = {
      {R"({"delay": 120})", 120},
      {R"({"delay": 0})", std::nullopt},
      {R"({"delay": -5})", std::nullopt},
      {R"({"delay": 1.5})", std::nullopt},
      {R"({"delay": "120"})", std::nullopt},
      {R"({"message": "timeout"})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"delay": 4294967296})", std::nullopt},
      {R"([120])", std::nullopt},
      {R"({"delay": 120} x)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(delay_from_reply(c.body), c.ms) << c.body;
  // A NUL byte does not end the reply: what follows it makes the reply no JSON.
  EXPECT_EQ(delay_from_reply(std::string(R"({"delay": 120})") + '\0' + "garbage"), std::nullopt);
  EXPECT_EQ(delay_from_reply(std::string(R"({"delay": 120})") + '\0'), std::nullopt);
}

TEST(TcpProbe, MeasuresAConnectionOrGivesNone) {
  Runtime rt(2, 1);
  rt.start();
  Listener v4, v6(true);
  ASSERT_TRUE(v4.ok());
  auto ms = rt.block_on(tcp_probe("127.0.0.2", v4.port()));
  ASSERT_TRUE(ms.has_value());
  EXPECT_GE(*ms, 1u) << "under a millisecond still counts as 1";
  if (v6.ok()) {
    EXPECT_TRUE(rt.block_on(tcp_probe("::1", v6.port())).has_value()) << "IPv6 literal";
  }
  EXPECT_FALSE(rt.block_on(tcp_probe("127.0.0.2", closed_port())).has_value());
  EXPECT_FALSE(rt.block_on(tcp_probe("no-such-host.invalid", 443)).has_value());

  // A listener whose backlog (of one) is full drops new handshakes: the probe runs into its deadline.
  Listener full(false, 0);
  const int filler = full.fill();
  ASSERT_GE(filler, 0);
  EXPECT_FALSE(rt.block_on(tcp_probe("127.0.0.2", full.port(), std::chrono::milliseconds(100))).has_value());
  ::close(filler);
}

// c-ares gives up on a name server that never answers after its own time-outs: 5, 10, 20 and 40 s
// for the four tries of the default configuration, 75 s in all. A lookup that ends by its limit of
// well under a second ends long before that, however loaded the machine; one left to c-ares does not.
// The tests wait no longer than this for hung lookups.
constexpr auto kWellBeforeTheResolverGivesUp = std::chrono::seconds(40);

TEST(TcpProbe, LookupsRunSideBySideAndAHungOneEndsAtTheDeadline) {
  Runtime rt(2, 1);
  rt.start();
  FakeDns dns;
  Listener open;
  ASSERT_TRUE(open.ok());
  TcpResolve resolve = [servers = dns.servers()](std::string host, std::uint16_t port,
                                                 std::chrono::milliseconds limit) {
    return lookup_host(std::move(host), port, limit, LookupConfig{servers});
  };
  const std::uint16_t port = open.port();
  // Starts a probe on the runtime; the future gives its outcome.
  const auto probe = [&](std::string host, std::chrono::milliseconds deadline) {
    auto done = std::make_shared<std::promise<std::optional<std::uint32_t>>>();
    auto outcome = done->get_future();
    rt.spawn([done, host = std::move(host), port, deadline, resolve]() -> boost::asio::awaitable<void> {
      auto probing = tcp_probe(host, port, deadline, resolve);
      std::optional<std::uint32_t> ms = co_await std::move(probing);
      done->set_value(ms);
    });
    return outcome;
  };
  const auto start = std::chrono::steady_clock::now();
  auto slow = probe("hang.test", std::chrono::milliseconds(200));
  // A lookup queued behind the hung one would hold this probe until its own deadline.
  auto fast = probe("v4.test", std::chrono::seconds(60));
  ASSERT_EQ(slow.wait_until(start + kWellBeforeTheResolverGivesUp), std::future_status::ready)
      << "the hung lookup ends its probe at the deadline, not when the resolver gives up";
  EXPECT_FALSE(slow.get().has_value());
  EXPECT_TRUE(fast.get().has_value()) << "the other probe's lookup did not wait for it";
}

using Endpoints = std::vector<tcp::endpoint>;

tcp::endpoint at(const char* address, std::uint16_t port) {
  return tcp::endpoint(boost::asio::ip::make_address(address), port);
}

Endpoints sorted(Endpoints e) {
  std::sort(e.begin(), e.end());
  return e;
}

// Starts a lookup of each name at once on the runtime; the future gives their results in order.
std::future<std::vector<Endpoints>> lookup_all(Runtime& rt, const std::vector<std::string>& names,
                                               std::chrono::milliseconds limit, const LookupConfig& config) {
  struct All {
    std::mutex mu;
    std::vector<Endpoints> found;
    std::size_t left;
    std::promise<std::vector<Endpoints>> done;
  };
  auto all = std::make_shared<All>();
  all->found.resize(names.size());
  all->left = names.size();
  auto out = all->done.get_future();
  for (std::size_t i = 0; i < names.size(); ++i) {
    rt.spawn([all, i, name = names[i], limit, config]() -> boost::asio::awaitable<void> {
      auto looking = lookup_host(name, 443, limit, config);
      Endpoints found = co_await std::move(looking);
      std::lock_guard lock(all->mu);
      all->found[i] = std::move(found);
      if (--all->left == 0) all->done.set_value(std::move(all->found));
    });
  }
  return out;
}

TEST(NameLookup, ResolvesHostsFileNamesLiteralsAndBothFamilies) {
  Runtime rt(2, 1);
  rt.start();
  FakeDns dns;
  const LookupConfig config{dns.servers()};
  const auto lookup = [&](const std::string& name) {
    return sorted(rt.block_on(lookup_host(name, 8443, std::chrono::seconds(60), config)));
  };
  struct Case {
    std::string name;
    Endpoints want;
  };
  const Case cases[] = {
      {"127.0.0.2", {at("127.0.0.2", 8443)}},
      {"::1", {at("::1", 8443)}},
      {"v4.test", {at("127.0.0.2", 8443)}},
      {"dual.test", sorted({at("127.0.0.2", 8443), at("2001:db8::2", 8443)})},
      {"missing.test", {}},
      {std::string("v4.test\0.evil", 13), {}},  // not "v4.test"
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.name), c.want) << c.name;
  // /etc/hosts answers before any name server is asked.
  const Endpoints local = lookup("localhost");
  EXPECT_NE(std::find(local.begin(), local.end(), at("127.0.0.1", 8443)), local.end());
  EXPECT_EQ(dns.asked("localhost"), 0);
}

// The figure the process shows for `key` in /proc/self/status ("Threads").
int status_figure(const std::string& key) {
  const std::string text = testing::read_proc_file("/proc/self/status");
  const auto at = text.find("\n" + key + ":");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size() + 2);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(NameLookup, ManyLookupsAtOnceHoldNoThreadEachAndLeaveTheLoopFree) {
  constexpr int kLookups = 100;
  Runtime rt(2, 1);
  rt.start();
  FakeDns dns;
  std::vector<std::string> names;
  for (int i = 0; i < kLookups; ++i) names.push_back("held-" + std::to_string(i) + ".test");
  const int threads_before = status_figure("Threads");
  auto results = lookup_all(rt, names, std::chrono::minutes(5), LookupConfig{dns.servers()});
  // Every lookup has sent its query and waits for the answer that the name server holds back.
  dns.wait_held(kLookups);
  EXPECT_LE(status_figure("Threads"), threads_before + 2) << "a lookup waits without a thread of its own";
  boost::asio::steady_timer tick(rt.executor(), std::chrono::milliseconds(10));
  rt.block_on(tick.async_wait(boost::asio::use_awaitable));  // the loop runs other work meanwhile
  dns.release();
  for (const Endpoints& found : results.get()) EXPECT_EQ(found, (Endpoints{at("127.0.0.2", 443)}));
}

TEST(NameLookup, HungLookupsEndByTheirLimitWithNothingAndCloseTheirSockets) {
  constexpr int kLookups = 200;
  Runtime rt(2, 1);
  rt.start();
  FakeDns dns;
  // The first lookup also makes the event loop's own descriptors.
  ASSERT_FALSE(rt.block_on(lookup_host("v4.test", 443, std::chrono::minutes(1), {dns.servers()})).empty());
  const std::size_t descriptors_before = open_descriptors();
  std::vector<std::string> names;
  for (int i = 0; i < kLookups; ++i) names.push_back("hang-" + std::to_string(i) + ".test");
  const auto start = std::chrono::steady_clock::now();
  auto results = lookup_all(rt, names, std::chrono::milliseconds(300), LookupConfig{dns.servers()});
  ASSERT_EQ(results.wait_until(start + kWellBeforeTheResolverGivesUp), std::future_status::ready)
      << "the hung lookups end by their limit, not when the resolver gives up";
  for (const Endpoints& found : results.get()) EXPECT_TRUE(found.empty());
  // The queries are stopped, not left to c-ares's own time-outs of many seconds: their sockets close.
  EXPECT_TRUE(testing::eventually([&] { return open_descriptors() <= descriptors_before; }));
}

class PingServers : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(open_.ok());
    save_servers(data_, {testing::test_server("a", "127.0.0.2", open_.port()),
                         testing::test_server("b/?#", "127.0.0.2", closed_port()),
                         testing::test_server("dup", "127.0.0.2", closed_port()),
                         testing::test_server("dup", "127.0.0.2", open_.port())});
    start();
  }
  void set_status(ConnState s) {
    run([this, s]() -> boost::asio::awaitable<void> { (co_await app->conn.write())->status = s; }());
  }
  PingMap pings() { return *app->pings.try_read(); }

  Listener open_;
};

TEST_F(PingServers, DirectProbesWhileOffOrError) {
  for (ConnState s : {ConnState::off, ConnState::error}) {
    testing::ScriptedService svc((root_ / "service.sock").string(), [](const std::string&) {
      return std::string(R"({"ok":true,"running":false})") + "\n";
    });
    svc.serve();
    set_status(s);
    run(app->ping_servers());
    EXPECT_EQ(svc.requests(), (std::vector<std::string>{"{\"cmd\":\"status\"}\n"}));
    const PingMap p = pings();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_TRUE(p.at("a").has_value());
    EXPECT_FALSE(p.at("b/?#").has_value());
    EXPECT_TRUE(p.at("dup").has_value()) << "the later server with a key wins";
    const auto state = shell->events_named("state").back();
    EXPECT_TRUE(state["servers"][0]["ping"].is_number());
    EXPECT_TRUE(state["servers"][1]["ping"].is_null());
  }
}

TEST_F(PingServers, SkippedWhileConnectingOrWhileTheServiceRunsACore) {
  run([this]() -> boost::asio::awaitable<void> { (co_await app->pings.write())->emplace("old", 5); }());
  set_status(ConnState::connecting);
  run(app->ping_servers());
  testing::ScriptedService svc((root_ / "service.sock").string(), [](const std::string&) {
    return std::string(R"({"ok":false,"running":true})") + "\n";
  });
  svc.serve();
  set_status(ConnState::off);
  run(app->ping_servers());
  EXPECT_EQ(pings(), (PingMap{{"old", 5}}));
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(PingServers, ThroughTheCoreWhileOnAndTheLastRunWins) {
  std::atomic<bool> hold{false}, release{false};
  std::atomic<int> held{0};
  std::vector<std::string> paths;
  std::mutex mu;
  httplib::Server api;
  api.set_keep_alive_max_count(1);
  api.Get(R"(/proxies/(.*)/delay)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      paths.push_back(req.matches[1]);
    }
    if (req.get_header_value("Authorization") != "Bearer " + app->api_secret) {
      res.status = 401;
      return;
    }
    if (hold) {
      held.fetch_add(1);
      while (!release) std::this_thread::yield();
    }
    const std::string key = req.matches[1];
    res.status = key == "a" ? 200 : 504;
    res.set_content(key == "a"     ? R"({"delay":120})"
                    : key == "dup" ? R"({"delay":130})"
                                   : R"({"message":"timeout"})",
                    "application/json");
  });
  rvpn::testing::allow_port_in_time_wait(api);
  ASSERT_TRUE(api.bind_to_port("127.0.0.1", app->api_port));
  std::thread serving([&] { api.listen_after_bind(); });
  // A stop before the server loop runs would be lost: wait until it runs.
  while (!api.is_running()) std::this_thread::yield();

  set_status(ConnState::on);
  run(app->ping_servers());
  EXPECT_EQ(pings(), (PingMap{{"a", 120}, {"b/?#", std::nullopt}, {"dup", 130}}));
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "b/?#"), paths.end())
        << "the key travels as one path segment";
  }

  // A run through the core that ends after a direct run started later replaces its results.
  hold = true;
  spawn(app->ping_servers());
  ASSERT_TRUE(testing::eventually([&] { return held == 4; }));
  set_status(ConnState::off);
  run(app->ping_servers());
  EXPECT_TRUE(pings().at("b/?#") == std::nullopt && pings().at("a").value() < 120u + 1000u);
  const auto events_before = shell->events_named("state").size();
  release = true;
  ASSERT_TRUE(testing::eventually([&] { return shell->events_named("state").size() == events_before + 1; }));
  EXPECT_EQ(pings(), (PingMap{{"a", 120}, {"b/?#", std::nullopt}, {"dup", 130}}));
  api.stop();
  serving.join();
}

TEST_F(PingServers, AnEmptyListEmptiesTheMapAndBroadcasts) {
  run([this]() -> boost::asio::awaitable<void> {
    (co_await app->pings.write())->emplace("old", 5);
    (co_await app->servers.write())->clear();
  }());
  set_status(ConnState::on);
  run(app->ping_servers());
  EXPECT_TRUE(pings().empty());
  EXPECT_EQ(shell->events_named("state").size(), 1u);
}

// Connection attempts to 127.0.0.2:`port` that have sent their SYN and got no answer yet.
int syns_sent_to(std::uint16_t port) {
  char remote[16];
  std::snprintf(remote, sizeof remote, "0200007F:%04X", port);
  std::istringstream table(testing::read_proc_file("/proc/net/tcp"));
  int n = 0;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    if (fields >> slot >> local >> peer >> state && peer == remote && state == "02") ++n;
  }
  return n;
}

TEST_F(PingServers, ARunStoppedWhileItsProbesHangLetsTheStateObjectGo) {
  // The accept queue of a listener with backlog 0 holds one connection; once it is taken, further
  // SYNs are dropped and the probe waits for its deadline.
  Listener full(false, 0);
  ASSERT_TRUE(full.ok());
  const int fd = full.fill();
  ASSERT_GE(fd, 0);
  run([this, port = full.port()]() -> boost::asio::awaitable<void> {
    auto held = co_await app->servers.write();
    *held = std::vector<Server>{testing::test_server("hung", "127.0.0.2", port)};
  }());
  spawn(app->ping_servers());
  // The run has started its probe and waits for it.
  ASSERT_TRUE(testing::eventually([&] { return syns_sent_to(full.port()) > 0; }));
  const std::weak_ptr<App> state = app;
  rt_.reset();
  app.reset();
  EXPECT_TRUE(state.expired()) << "the stopped run keeps the state object alive";
  ::close(fd);
}

}  // namespace
}  // namespace rvpn
