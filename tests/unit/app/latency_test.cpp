#include "latency.h"
#include "../reuse_port.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <tuple>

#include "../../integration/engine_fixture.h"
#include "scripted_service.h"

namespace rvpn {
namespace {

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
  };
  for (const auto& c : cases) EXPECT_EQ(delay_from_reply(c.body), c.ms) << c.body;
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
  std::vector<int> fillers;
  for (int i = 0; i < 1; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002);
    a.sin_port = htons(full.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fillers.push_back(fd);
  }
  EXPECT_FALSE(rt.block_on(tcp_probe("127.0.0.2", full.port(), std::chrono::milliseconds(100))).has_value());
  for (int fd : fillers) ::close(fd);
}

TEST(TcpProbe, LookupsRunSideBySideAndAHungOneEndsAtTheDeadline) {
  using boost::asio::ip::tcp;
  Runtime rt(2, 1);
  rt.start();
  Listener open;
  ASSERT_TRUE(open.ok());
  // The lookup of "slow.test" hangs until the test releases it, after both probes have ended; the
  // thread that runs it may outlive the probe, so it holds what it uses.
  auto release = std::make_shared<std::promise<void>>();
  TcpResolve resolve = [released = release->get_future().share()](
                           const std::string& host, std::uint16_t port) -> std::vector<tcp::endpoint> {
    if (host == "slow.test") released.wait();
    return {tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), port)};
  };
  const std::uint16_t port = open.port();
  auto [slow, fast] = rt.block_on(
      [&]()
          -> boost::asio::awaitable<std::tuple<std::optional<std::uint32_t>, std::optional<std::uint32_t>>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto slow_probe = tcp_probe("slow.test", port, std::chrono::milliseconds(200), resolve);
        // A lookup queued behind the hung one would hold this probe until its own deadline.
        auto fast_probe = tcp_probe("fast.test", port, std::chrono::seconds(60), resolve);
        auto both = std::move(slow_probe) && std::move(fast_probe);
        co_return co_await std::move(both);
      }());
  EXPECT_FALSE(slow.has_value()) << "the hung lookup ends its probe at the deadline";
  EXPECT_TRUE(fast.has_value()) << "the other probe's lookup did not wait for it";
  release->set_value();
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

}  // namespace
}  // namespace rvpn
