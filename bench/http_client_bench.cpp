// Many concurrent requests to a local server that answers each after one second: with every
// transfer on one event loop, 1,000 of them should all end within about that second.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/runtime.h"
#include "net/http_client.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Answers every request on a connection after `delay`, on two threads of its own, so that the
// server is not what the figures measure; any number of connections wait at once.
class SlowServer {
 public:
  explicit SlowServer(std::chrono::milliseconds delay)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), delay_(delay) {
    acceptor_.listen(4096);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~SlowServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      asio::streambuf in;
      for (;;) {
        const std::size_t n = co_await asio::async_read_until(socket, in, "\r\n\r\n", asio::use_awaitable);
        in.consume(n);
        asio::steady_timer timer(io_, delay_);
        co_await timer.async_wait(asio::use_awaitable);
        static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
      }
    } catch (...) {  // the client closed the connection
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::chrono::milliseconds delay_;
  std::thread threads_[2];
};

// Each side holds one socket per request; the default limit of 1,024 descriptors is too small.
void raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Sends `count` requests at once from runtime tasks and waits until all have ended.
void concurrent_requests(benchmark::State& state, bool on_runtime) {
  raise_descriptor_limit();
  const int count = static_cast<int>(state.range(0));
  SlowServer server(1000ms);
  rvpn::Runtime runtime(4, 1);
  runtime.start();
  rvpn::HttpClientOptions options;
  if (on_runtime) options.executor = runtime.executor();
  auto client = *rvpn::HttpClient::create(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
  std::atomic<int> ok{0};
  double worst = 0;
  for (auto _ : state) {
    ok = 0;
    std::atomic<int> done{0};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      runtime.spawn([&]() -> asio::awaitable<void> {
        rvpn::HttpRequest req;
        req.url = url;
        auto r = co_await client->send(req);
        if (r.ok() && r.value().body == "ok") ++ok;
        ++done;
        done.notify_one();
      });
    }
    for (int d = done.load(); d < count; d = done.load()) done.wait(d);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    worst = std::max(worst, seconds);
    std::printf("  round: %.3f s\n", seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["succeeded"] = ok.load();
  state.counters["worst_s"] = worst;
  std::printf("%d concurrent 1-second requests (%s): worst %.3f s, %d succeeded\n", count,
              on_runtime ? "runtime's threads" : "client's own thread", worst, ok.load());
}

void BM_ConcurrentSlowRequestsOnTheRuntime(benchmark::State& state) {
  concurrent_requests(state, true);
}
void BM_ConcurrentSlowRequestsOnOwnThread(benchmark::State& state) {
  concurrent_requests(state, false);
}

BENCHMARK(BM_ConcurrentSlowRequestsOnTheRuntime)
    ->Arg(48)
    ->Arg(1000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentSlowRequestsOnOwnThread)
    ->Arg(1000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
