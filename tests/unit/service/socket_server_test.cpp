#include "socket_server.h"

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../async_test_util.h"
#include "as_user.h"
#include "async/runtime.h"
#include "service_client.h"
#include "service_run.h"
#include "service_test_env.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Client;
using testing::cores_using;

const std::string kIdle = "{\"ok\":true,\"running\":false,\"error\":\"\",\"restarts\":0,\"log\":\"\"}\n";
const std::string kStarted = "{\"ok\":true,\"running\":true,\"error\":\"\",\"restarts\":0,\"log\":\"\"}\n";

// One service run on a private socket, lock and data folder, with the fake core as `sing-box`.
class Server {
 public:
  explicit Server(testing::CoreSandbox& box, fs::path socket_path, fs::path lock_path,
                  std::chrono::milliseconds read_timeout = 30s) {
    options_.paths = box.paths;
    options_.timing.start_check = 300ms;
    options_.server.socket_path = std::move(socket_path);
    options_.server.lock_path = std::move(lock_path);
    options_.server.retry_delay = 50ms;
    options_.server.peer_allowed = [](uid_t) { return true; };
    options_.read_timeout = read_timeout;
  }
  ~Server() { stop(); }

  ServiceOptions& options() { return options_; }
  void start() {
    ctx_ = make_service_context(options_);
    runtime_.start();
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    runtime_.spawn([this, done]() -> boost::asio::awaitable<void> {
      co_await serve(options_, ctx_, runtime_.executor(), shutdown_);
      done->set_value();
    });
  }
  bool wait_ready() {
    return testing::eventually([&] { return fs::exists(options_.server.socket_path); });
  }
  void stop() {
    if (!finished_.valid()) return;
    shutdown_.send(true);
    finished_.wait();
    finished_ = {};
  }
  const fs::path& socket() const { return options_.server.socket_path; }
  // The run's shared records, once started.
  ServiceContext& context() { return *ctx_; }
  SharedBudget& line_budget() { return *ctx_->line_budget; }

 private:
  ServiceOptions options_;
  std::shared_ptr<ServiceContext> ctx_;
  Runtime runtime_{4, 2};
  Watch<bool> shutdown_{false};
  std::future<void> finished_;
};

class ServiceSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    ASSERT_TRUE(server_.wait_ready());
  }
  std::optional<std::string> call(std::string_view line) { return Client(server_.socket()).call(line); }
  std::string start_line(bool keep_alive) { return encode_request(Request{box_.start(keep_alive)}); }

  testing::CoreSandbox box_;
  Server server_{box_, box_.dir.path() / "service.sock", box_.dir.path() / "service.lock"};
};

TEST_F(ServiceSocket, StartStatusLogStopGiveTheExactReplies) {
  EXPECT_EQ(call("{\"cmd\":\"status\"}\n"), kIdle);
  EXPECT_EQ(call("{\"cmd\":\"log\"}\n"), kIdle);  // no core has run: no log
  EXPECT_EQ(call(start_line(true)), kStarted);
  EXPECT_EQ(call("{\"cmd\":\"status\"}\n"), kStarted);
  testing::write_file(box_.paths.log_file, "WARN[0001] строка журнала\n");
  EXPECT_EQ(call("{\"cmd\":\"log\"}\n"),
            "{\"ok\":true,\"running\":false,\"error\":\"\",\"restarts\":0,"
            "\"log\":\"WARN[0001] строка журнала\\n\"}\n");
  EXPECT_EQ(call("{\"cmd\":\"stop\"}\n"), kIdle);
  EXPECT_EQ(call("{\"cmd\":\"status\"}\n"), kIdle);
  EXPECT_EQ(call("{\"cmd\":\"stop\"}\n"), kIdle);  // nothing running: the same reply
  EXPECT_TRUE(cores_using(box_.paths.config_file).empty());
}

TEST_F(ServiceSocket, AStartReplacesTheCoreAndShutdownEndsIt) {
  ASSERT_EQ(call(start_line(true)), kStarted);
  auto first = cores_using(box_.paths.config_file);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(call(start_line(true)), kStarted);
  auto second = cores_using(box_.paths.config_file);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first, second);
  server_.stop();
  EXPECT_TRUE(cores_using(box_.paths.config_file).empty());
  EXPECT_FALSE(fs::exists(server_.socket()));  // the socket file goes with the listener
}

TEST(ServiceSocketStart, FailedStartCarriesTheLogTail) {
  testing::CoreSandbox box;
  box.scenario({{"start_exit", {{"code", 1}, {"log", {"FATAL[0000] start service: boom"}}}}});
  Server server(box, box.dir.path() / "service.sock", box.dir.path() / "service.lock");
  // The check ends once the core has written its failure and exited, however slowly it starts. The
  // cores are this process's only children.
  server.options().timing.start_check_wait = [&box]() -> boost::asio::awaitable<void> {
    auto logged = [&box] {
      std::ifstream in(box.paths.log_file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find("boom") != std::string::npos;
    };
    while (!logged() || !testing::live_children().empty()) co_await testing::sleep_for(10ms);
  };
  server.start();
  ASSERT_TRUE(server.wait_ready());
  auto reply = Client(server.socket()).call(encode_request(Request{box.start(true)}));
  ASSERT_TRUE(reply);
  Result<Response> r = parse_response(*reply);
  ASSERT_TRUE(r.ok()) << *reply;
  EXPECT_FALSE(r->ok);
  EXPECT_FALSE(r->running);
  EXPECT_EQ(r->error, "ядро остановилось при запуске");
  EXPECT_NE(r->log.find("boom"), std::string::npos);
}

TEST_F(ServiceSocket, ReadsOneLineAndAnswersOnceOrNotAtAll) {
  struct Case {
    std::string name;
    std::string request;
    std::optional<std::string> reply_prefix;  // none: closed without a reply
  };
  const Case cases[] = {
      {"two lines get one reply", "{\"cmd\":\"status\"}\n{\"cmd\":\"stop\"}\n", kIdle},
      {"no newline, end of stream", "{\"cmd\":\"status\"}", kIdle},
      {"letter case of the command", "{\"cmd\":\"Stop\"}\n",
       "{\"ok\":false,\"running\":false,\"error\":\"команда: unknown variant `Stop`"},
      {"empty line", "\n", "{\"ok\":false,\"running\":false,\"error\":\"команда: "},
      {"blanks only", "  \t\n", "{\"ok\":false,\"running\":false,\"error\":\"команда: "},
      {"not UTF-8", "{\"cmd\":\"st\xFFtus\"}\n", std::nullopt},
      // The end of the stream ends an empty line, which is no request.
      {"nothing written", "", "{\"ok\":false,\"running\":false,\"error\":\"команда: "},
  };
  for (const auto& c : cases) {
    Client client(server_.socket());
    ASSERT_TRUE(client.send(c.request)) << c.name;
    if (!c.request.ends_with("\n")) client.shutdown_write();
    std::optional<std::string> got = client.read_to_end();
    ASSERT_TRUE(got) << c.name;
    if (c.reply_prefix) {
      EXPECT_TRUE(got->starts_with(*c.reply_prefix)) << c.name << ": " << *got;
      EXPECT_EQ(std::count(got->begin(), got->end(), '\n'), 1) << c.name;
    } else {
      EXPECT_EQ(*got, "") << c.name;
    }
  }
  // None of it touched the core.
  EXPECT_EQ(call("{\"cmd\":\"status\"}\n"), kIdle);
}

TEST(ServiceSocketLineLimit, CountsTheNewline) {
  testing::CoreSandbox box;
  // Only the line limit may end these reads: the read limit lies past any machine's time for 32 MiB,
  // which a loaded machine under a sanitizer can take well over the service's 30 s for.
  Server server(box, box.dir.path() / "service.sock", box.dir.path() / "service.lock", std::chrono::hours(1));
  server.start();
  ASSERT_TRUE(server.wait_ready());
  auto line_of = [](std::size_t size) {
    std::string head = "{\"cmd\":\"status\",\"pad\":\"";
    std::string tail = "\"}\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  auto call_slow = [&](const std::string& line) {
    Client c(server.socket());
    c.send(line);
    return c.read_to_end(600000);
  };
  EXPECT_EQ(call_slow(line_of(kMaxRequestLineBytes)), kIdle);
  EXPECT_EQ(call_slow(line_of(kMaxRequestLineBytes + 1)), "");
}

TEST(ServiceSocketSlots, ServesAtMostItsSlotsAtOnce) {
  testing::CoreSandbox box;
  Server server(box, box.dir.path() / "service.sock", box.dir.path() / "service.lock");
  // All slots open to this test's own uid, whichever it is: the shares by uid are tested apart.
  server.options().server.connections = BudgetShares::whole(255);
  server.start();
  ASSERT_TRUE(server.wait_ready());
  const std::size_t slots = server.options().server.connections.total;
  std::vector<Client> idle;
  for (std::size_t i = 0; i < slots; ++i) {
    idle.emplace_back(server.socket());
    ASSERT_TRUE(idle.back().connected());
    ASSERT_TRUE(idle.back().send("{\"cmd\":"));  // a line begun and not ended
  }
  // The last of them is answered while the 254 others still hold their slots: 255 at once.
  ASSERT_TRUE(idle.back().send("\"status\"}\n"));
  EXPECT_EQ(idle.back().read_to_end(), kIdle);
  idle.pop_back();
  idle.emplace_back(server.socket());
  ASSERT_TRUE(idle.back().send("{\"cmd\":"));

  Client waiting(server.socket());
  ASSERT_TRUE(waiting.send("{\"cmd\":\"status\"}\n"));
  EXPECT_EQ(waiting.read_to_end(300), std::nullopt);  // all slots taken: it waits
  idle.front().close();
  EXPECT_EQ(waiting.read_to_end(), kIdle);
}

TEST(ServiceSocketSupervisor, CrashLoopingCoreIsRestartedFiveTimesThenLeftDown) {
  testing::CoreSandbox box;
  box.scenario({{"crash", {{"after_s", 0.3}, {"code", 2}}}});
  Server server(box, box.dir.path() / "service.sock", box.dir.path() / "service.lock");
  server.options().timing.start_check = 0ms;  // the core lives 0.3 s: found alive right after launch
  server.options().timing.supervise_period = 20ms;
  server.start();
  ASSERT_TRUE(server.wait_ready());
  ASSERT_EQ(Client(server.socket()).call(encode_request(Request{box.start(true)})), kStarted);
  auto status = [&] {
    return parse_response(Client(server.socket()).call("{\"cmd\":\"status\"}\n").value_or(""));
  };
  // Six exits at 0.3 s intervals fall well within 60 s: five restarts, then the core stays down.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Result<Response> r = status();
  while (r.ok() && !(r->restarts == 5 && !r->running) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    r = status();
  }
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->restarts, 5u);
  EXPECT_FALSE(r->running);
  // Down for good: no core process is left, and none comes back.
  ASSERT_TRUE(testing::eventually([&] { return cores_using(box.paths.config_file).empty(); }));
  EXPECT_EQ(status()->restarts, 5u);
}

TEST(ServiceSocketBudget, LineWhoseParsingExceedsTheWholeBudgetIsStillServed) {
  testing::CoreSandbox box;
  Server server(box, box.dir.path() / "service.sock", box.dir.path() / "service.lock");
  server.options().line_budget = BudgetShares::whole(64 * 1024);
  server.start();
  ASSERT_TRUE(server.wait_ready());
  const std::string line = "{\"cmd\":\"status\",\"x\":" + std::string(100, '[') + std::string(100, ']') +
                           ",\"y\":\"" + std::string(100000, '[') + "\"}\n";
  EXPECT_EQ(Client(server.socket()).call(line), kIdle);
}

// Exchanges on threads of their own: each client sends its line and reads the whole answer. Ends the
// exchanges still under way when it goes.
class Exchanges {
 public:
  ~Exchanges() {
    for (auto& c : clients_) c->abort();
    for (auto& t : threads_) t.join();
  }
  void begin(const fs::path& socket, const std::string& line) {
    clients_.push_back(std::make_unique<Client>(socket));
    replies_.emplace_back();
    threads_.emplace_back([this, c = clients_.back().get(), &reply = replies_.back(), &line] {
      if (c->send(line)) reply = c->read_to_end(600000);
      ended_.fetch_add(1);
    });
  }
  int ended() const { return ended_.load(); }
  std::deque<std::optional<std::string>>& finish() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    return replies_;
  }

 private:
  std::vector<std::unique_ptr<Client>> clients_;
  std::deque<std::optional<std::string>> replies_;  // stable addresses while threads write them
  std::vector<std::thread> threads_;
  std::atomic<int> ended_{0};
};

// Twelve start lines, each about a ninth of the line budget, in flight at once behind a client that
// has sent nearly a budget's worth of a line and holds it there: none of them holds budget while it
// waits, a status request is answered meanwhile, and each start gets its reply. Their start checks
// wait at a gate, so the twelve stay in flight until the test lets them go.
TEST(ServiceSocketBudget, LargeLinesInFlightStallNeitherEachOtherNorSmallRequests) {
  testing::CoreSandbox box;
  Watch<bool> gate{false};
  std::atomic<int> checks{0};
  // The read limit only ends the test when lines stall each other; the lines themselves never
  // come near it.
  Server server(box, box.dir.path() / "service.sock", box.dir.path() / "service.lock", 60s);
  server.options().line_budget = BudgetShares::whole(4u << 20);
  server.options().timing.start_check_wait = [&]() -> boost::asio::awaitable<void> {
    checks.fetch_add(1);
    auto rx = gate.subscribe();
    co_await rx.wait_for([](bool open) { return open; });
  };
  server.start();
  ASSERT_TRUE(server.wait_ready());
  Request::Start large = box.start(true);
  large.rule_sets.push_back({"large", base64_encode(std::string(330 * 1024, 'r'))});
  const std::string line = encode_request(Request{large});
  ASSERT_GT(12 * line.size(), server.options().line_budget.total);
  ASSERT_LT(9 * line.size(), server.options().line_budget.total);

  Client held(server.socket());
  const std::string held_head =
      "{\"cmd\":\"status\",\"pad\":\"" + std::string(server.options().line_budget.total - 32 * 1024, 'p');
  ASSERT_TRUE(held.send(held_head));
  Exchanges starts;
  for (int i = 0; i < 12; ++i) starts.begin(server.socket(), line);

  // The status request is answered while all twelve still wait for their replies.
  Client asking(server.socket());
  ASSERT_TRUE(asking.send("{\"cmd\":\"status\"}\n"));
  Result<Response> status = parse_response(asking.read_to_end(600000).value_or(""));
  EXPECT_EQ(starts.ended(), 0) << "starts ended without a reply before the status was answered";
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->ok);

  ASSERT_TRUE(held.send("\"}\n"));
  EXPECT_EQ(held.read_to_end(600000), kIdle);  // no start has launched a core yet
  // Every start reaches its check. A stall ends them without a reply at the read limit; budget that
  // is never given back ends the wait at the suite's bound.
  ASSERT_TRUE(testing::eventually([&] { return checks.load() == 12 || starts.ended() != 0; }))
      << checks.load() << " of 12 starts reached their check";
  ASSERT_EQ(checks.load(), 12);
  gate.send(true);
  for (const auto& reply : starts.finish()) EXPECT_EQ(reply, kStarted);
}

// A line past the free 64 KiB is charged for what has arrived of it, growth by growth, not for the
// longest line up front; once answered it holds nothing.
TEST(ServiceSocketBudget, ALongLineHoldsBudgetForWhatHasArrivedOfIt) {
  testing::CoreSandbox box;
  Server server(box, box.dir.path() / "service.sock", box.dir.path() / "service.lock", std::chrono::hours(1));
  server.start();
  ASSERT_TRUE(server.wait_ready());
  SharedBudget& budget = server.line_budget();
  const std::size_t total = budget.shares().total;
  auto held = [&] { return total - budget.available(); };
  Client c(server.socket());
  const std::string head = "{\"cmd\":\"status\",\"pad\":\"";
  ASSERT_TRUE(c.send(head));
  std::size_t sent = head.size();
  for (std::size_t upto : {std::size_t(1) << 20, std::size_t(4) << 20, std::size_t(9) << 20}) {
    ASSERT_TRUE(c.send(std::string(upto - sent, 'p')));
    sent = upto;
    // All that arrived is held for, and at most half again (the line's buffer grows by half).
    ASSERT_TRUE(testing::eventually([&] { return held() >= sent; })) << held() << " held for " << sent;
    EXPECT_LE(held(), sent + sent / 2) << sent;
  }
  ASSERT_TRUE(c.send("\"}\n"));
  EXPECT_EQ(c.read_to_end(600000), kIdle);
  EXPECT_EQ(budget.available(), total);
}

// A start gives back its raw line's budget once parsed, keeps what it parsed into charged while it
// waits to write its files, and gives that back once they are written, before its start check.
TEST(ServiceSocketBudget, AParsedStartHoldsBudgetForWhatItParsedIntoUntilItsFilesAreWritten) {
  testing::CoreSandbox box;
  Watch<bool> gate{false};
  std::atomic<int> checks{0};
  Server server(box, box.dir.path() / "service.sock", box.dir.path() / "service.lock", std::chrono::hours(1));
  server.options().timing.start_check_wait = [&]() -> boost::asio::awaitable<void> {
    checks.fetch_add(1);
    auto rx = gate.subscribe();
    co_await rx.wait_for([](bool open) { return open; });
  };
  server.start();
  ASSERT_TRUE(server.wait_ready());
  SharedBudget& budget = server.line_budget();
  const std::size_t total = budget.shares().total;
  Request::Start large = box.start(true);
  large.rule_sets.push_back({"large", base64_encode(std::string(3u << 20, 'r'))});
  const std::string line = encode_request(Request{large});
  // The start waits for its turn behind the test, its line read and parsed.
  AsyncMutex& turn = server.context().core->start_turn;
  auto held_turn = turn.try_lock();
  ASSERT_TRUE(held_turn);
  Exchanges exchange;
  exchange.begin(server.socket(), line);
  ASSERT_TRUE(testing::eventually([&] { return turn.waiters() == 1 || exchange.ended() != 0; }));
  ASSERT_EQ(turn.waiters(), 1u);
  const std::size_t parsed = total - budget.available();
  EXPECT_GE(parsed, line.size()) << "the parsed request is not charged";
  EXPECT_LT(parsed, line.size() + line.size() / 2) << "the raw line is still charged beside it";
  held_turn.unlock();
  ASSERT_TRUE(testing::eventually([&] { return checks.load() == 1 || exchange.ended() != 0; }));
  EXPECT_EQ(budget.available(), total) << "the files are written, and budget is still held";
  gate.send(true);
  EXPECT_EQ(exchange.finish().front(), kStarted);
}

TEST(ServiceSocketTimeout, LineThatDoesNotArriveInTimeIsDropped) {
  testing::CoreSandbox box;
  Server server(box, box.dir.path() / "service.sock", box.dir.path() / "service.lock", 200ms);
  server.start();
  ASSERT_TRUE(server.wait_ready());
  Client slow(server.socket());
  ASSERT_TRUE(slow.send("{\"cmd\":"));
  EXPECT_EQ(slow.read_to_end(), "");  // closed without a reply
  EXPECT_EQ(Client(server.socket()).call("{\"cmd\":\"status\"}\n"), kIdle);
}

TEST(ServiceSocketLock, SecondInstanceServesOnlyAfterTheFirstHasStopped) {
  testing::CoreSandbox box;
  const fs::path lock = box.dir.path() / "service.lock";
  Server first(box, box.dir.path() / "first.sock", lock);
  first.start();
  ASSERT_TRUE(first.wait_ready());
  Server second(box, box.dir.path() / "second.sock", lock);
  second.start();
  EXPECT_EQ(Client(first.socket()).call("{\"cmd\":\"status\"}\n"), kIdle);
  EXPECT_FALSE(fs::exists(second.socket()));
  first.stop();
  ASSERT_TRUE(second.wait_ready());
  EXPECT_EQ(Client(second.socket()).call("{\"cmd\":\"status\"}\n"), kIdle);
}

// The service spawned straight onto a multi-threaded executor, with no strand of the caller's: the
// slot waits, accepts and the shutdown signal complete on any of its threads. Several rounds of
// taking every slot, freeing one and shutting down, each checked under the sanitizers.
TEST(ServiceSocketExecutor, ServesAndStopsOnAPlainThreadPool) {
  testing::CoreSandbox box;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ServiceOptions options;
    options.paths = box.paths;
    options.server.socket_path = box.dir.path() / ("pool" + std::to_string(round) + ".sock");
    options.server.lock_path = box.dir.path() / "pool.lock";
    options.server.retry_delay = 50ms;
    options.server.connections = BudgetShares::whole(4);
    options.server.peer_allowed = [](uid_t) { return true; };
    const fs::path socket = options.server.socket_path;
    boost::asio::thread_pool pool(4);
    Watch<bool> shutdown{false};
    auto done = boost::asio::co_spawn(pool, serve(std::move(options), pool.get_executor(), shutdown),
                                      boost::asio::use_future);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(socket); }));
    std::vector<Client> idle;
    for (int i = 0; i < 4; ++i) {
      idle.emplace_back(socket);
      ASSERT_TRUE(idle.back().send("{\"cmd\":"));
    }
    Client waiting(socket);
    ASSERT_TRUE(waiting.send("{\"cmd\":\"status\"}\n"));
    idle.front().close();
    EXPECT_EQ(waiting.read_to_end(), kIdle);
    idle.emplace_back(socket);  // every slot taken again
    ASSERT_TRUE(idle.back().send("{\"cmd\":"));
    Client last(socket);  // waits for a slot while the service shuts down
    ASSERT_TRUE(last.send("{\"cmd\":\"status\"}\n"));
    shutdown.send(true);
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    idle.clear();  // the connection tasks still running end with their clients
    last.close();
    pool.join();
  }
}

// Connects as `uid` from a child process; gives the child's view: 1 answered, 0 closed unanswered.
int exchange_as(uid_t uid, const fs::path& socket) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    Client c(socket);
    if (!c.connected()) ::_exit(4);
    c.send("{\"cmd\":\"status\"}\n");  // may fail: a refused peer can be closed on already
    auto reply = c.read_to_end();
    ::_exit(!reply ? 5 : reply->empty() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using AsUser = testing::AsUser<int>;

// For a child process: a connection to `path`, or -1. A send that the service does not take within
// the suite's bound gives up.
int connect_to(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval bound{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// For a child process: sends what the service takes of `bytes` (a connection it closed takes none).
void send_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// For a child process: how many of `fds` the service closed, waiting until all are or the suite's
// bound has passed.
int count_closed(int* fds, int count) {
  int closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  char buf[4096];
  while (closed < count && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < count; ++i) {
      if (fds[i] < 0) continue;
      pollfd p{fds[i], POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) continue;
      ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        ::close(fds[i]);
        fds[i] = -1;
        ++closed;
      }
    }
    ::usleep(1000);
  }
  return closed;
}

// The socket's folder opened to other users, for peers of other uids.
void open_to_others(const fs::path& dir) {
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
}

// Another session user beside the one that holds connections.
constexpr uid_t kHolder = 65534;
constexpr uid_t kOtherUser = 65533;

// A service for peers of other uids: its socket's folder is open to them, and held lines never end
// by themselves while a test runs. The service stops before `holder` lets go of its connections,
// which then end unread.
class ServiceSocketPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
    open_to_others(box.dir.path());
  }

  testing::CoreSandbox box;
  std::optional<AsUser> holder;
  Server server{box, box.dir.path() / "service.sock", box.dir.path() / "service.lock", std::chrono::hours(1)};
};

TEST_F(ServiceSocketPeers, RefusesUsersWithoutALoginSession) {
  server.options().server.peer_allowed = nullptr;  // the production rule
  server.start();
  ASSERT_TRUE(server.wait_ready());
  EXPECT_EQ(exchange_as(65534, server.socket()), 0);  // nobody: no session, no answer
  EXPECT_EQ(exchange_as(0, server.socket()), 1);
  EXPECT_EQ(Client(server.socket()).call("{\"cmd\":\"status\"}\n"), kIdle);
}

TEST_F(ServiceSocketPeers, AUserOverItsShareOfSlotsIsClosedAtOnceAndRootAndOthersGetIn) {
  server.options().server.connections = BudgetShares::split(8);  // a user holds 2, all users 6
  server.start();
  ASSERT_TRUE(server.wait_ready());
  const std::string path = server.socket().string();
  std::array<int, 8> fds{};
  holder.emplace(kHolder, [&] {
    for (int& fd : fds) {
      fd = connect_to(path.c_str());
      send_to(fd, "{\"cmd\":");  // a line begun and never ended
    }
    return count_closed(fds.data() + 2, 6);  // accepted in order: the first two are served
  });
  EXPECT_EQ(holder->result(), 6);
  EXPECT_EQ(Client(server.socket()).call("{\"cmd\":\"status\"}\n"), kIdle);
  EXPECT_EQ(exchange_as(kOtherUser, server.socket()), 1);
}

// One user holds 300 connections that each sent 65,537 bytes of a start line and then nothing:
// root and another user are still answered, a start from root too.
TEST_F(ServiceSocketPeers, AUserHoldingHalfLinesKeepsNeitherRootNorAnotherUserWaiting) {
  server.start();
  ASSERT_TRUE(server.wait_ready());
  const std::string path = server.socket().string();
  const std::string half =
      encode_request(Request{box.start(true)}).substr(0, 20) + std::string(65537 - 20, 'x');
  std::vector<int> fds(300, -1);
  holder.emplace(kHolder, [&] {
    for (int& fd : fds) {
      fd = connect_to(path.c_str());
      if (fd >= 0) send_to(fd, half);
    }
    return 0;
  });
  ASSERT_EQ(holder->result(), 0);
  Client root_status(server.socket());
  ASSERT_TRUE(root_status.send("{\"cmd\":\"status\"}\n"));
  EXPECT_EQ(root_status.read_to_end(120000), kIdle);
  EXPECT_EQ(exchange_as(kOtherUser, server.socket()), 1);
  Request::Start start = box.start(true);
  start.rule_sets.push_back({"large", base64_encode(std::string(1u << 20, 'r'))});
  const std::string line = encode_request(Request{start});
  Exchanges root_start;  // ended by the test, should the service never take the line
  root_start.begin(server.socket(), line);
  ASSERT_TRUE(testing::eventually([&] { return root_start.ended() == 1; }));
  EXPECT_EQ(root_start.finish().front(), kStarted);
}

// A user whose lines past 64 KiB hold budget keeps neither root nor another user from theirs. Eight
// such lines would hold the whole budget if each took the longest line's worth.
TEST_F(ServiceSocketPeers, AUserHoldingLineBudgetKeepsNeitherRootNorAnotherUserWaiting) {
  server.start();
  ASSERT_TRUE(server.wait_ready());
  SharedBudget& budget = server.line_budget();
  const std::string path = server.socket().string();
  const std::string half = "{\"cmd\":\"status\",\"pad\":\"" + std::string(65537, 'x');
  std::array<int, 8> fds{};
  holder.emplace(kHolder, [&] {
    for (int& fd : fds) {
      fd = connect_to(path.c_str());
      send_to(fd, half);
    }
    return 0;
  });
  ASSERT_EQ(holder->result(), 0);
  // Each of the eight holds what arrived of it, not the longest line.
  ASSERT_TRUE(testing::eventually([&] { return budget.held_by(kHolder) >= 8 * half.size(); }));
  EXPECT_LT(budget.held_by(kHolder), 8 * 2 * half.size());
  const std::string padded = "{\"cmd\":\"status\",\"pad\":\"" + std::string(1u << 20, 'p') + "\"}\n";
  Exchanges root;  // ended by the test, should the service never take the line
  root.begin(server.socket(), padded);
  ASSERT_TRUE(testing::eventually([&] { return root.ended() == 1; }));
  EXPECT_EQ(root.finish().front(), kIdle);
  AsUser other(kOtherUser, [&] {
    int fd = connect_to(path.c_str());
    send_to(fd, padded);
    return count_closed(&fd, 1);  // answered and closed
  });
  EXPECT_EQ(other.result(), 1);
}

}  // namespace
}  // namespace rvpn
