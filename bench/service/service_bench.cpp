// Prints, side by side in one run, how long a start request takes against the service's own
// 1.5 s start check (goal: a ratio of at most 1.05), how long a status request waits while twelve
// start lines of 28.8 MiB (together more than the line budget) are in flight (goal: at most 1 s, and
// each start answered), and how many status requests per second the service answers while 255
// clients keep it busy. The service runs in-process on a private socket
// with the fake core as its `sing-box`.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/runtime.h"
#include "local_port.h"
#include "service_run.h"
#include "text.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One exchange over a fresh connection, blocking.
std::string call_service(const fs::path& socket, const std::string& line) {
  asio::io_context ctx;
  asio::local::stream_protocol::socket s(ctx);
  s.connect(asio::local::stream_protocol::endpoint(socket.string()));
  asio::write(s, asio::buffer(line));
  std::string reply;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  return reply;
}

// A client that sends status requests back to back until `stop`, counting the answers.
asio::awaitable<void> status_client(std::string socket, std::atomic<bool>& stop,
                                    std::atomic<long>& answered) {
  auto ex = co_await asio::this_coro::executor;
  const std::string line = "{\"cmd\":\"status\"}\n";
  while (!stop.load()) {
    asio::local::stream_protocol::socket s(ex);
    boost::system::error_code ec;
    co_await s.async_connect(asio::local::stream_protocol::endpoint(socket),
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    co_await asio::async_write(s, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    std::string reply;
    co_await asio::async_read(s, asio::dynamic_buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    if (reply.starts_with("{\"ok\":true")) answered.fetch_add(1);
  }
}

struct Flood {
  double worst_status_s = 0;  // the slowest status exchange while the starts were in flight
  int statuses = 0;
  int started = 0;  // starts answered with ok
  double all_answered_s = 0;
};

// Sends `line` on `count` connections at once and, until all are answered, one status request
// after another on new connections.
Flood flood_of_starts(const fs::path& socket, const std::string& line, int count) {
  Flood out;
  std::atomic<int> answered{0}, started{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < count; ++i) {
    senders.emplace_back([&] {
      if (call_service(socket, line).starts_with("{\"ok\":true")) started.fetch_add(1);
      answered.fetch_add(1);
    });
  }
  while (answered.load() < count) {
    const auto t = Clock::now();
    const bool ok = call_service(socket, "{\"cmd\":\"status\"}\n").starts_with("{\"ok\":true");
    out.worst_status_s =
        std::max(out.worst_status_s, std::chrono::duration<double>(Clock::now() - t).count());
    if (ok) ++out.statuses;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& t : senders) t.join();
  out.all_answered_s = std::chrono::duration<double>(Clock::now() - t0).count();
  out.started = started.load();
  return out;
}

}  // namespace

int main() {
  std::string templ = (fs::temp_directory_path() / "rvpn-service-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());
  fs::create_directories(dir / "bin");
  fs::create_symlink(FAKE_CORE_PATH, dir / "bin" / "sing-box");
  rvpn::ServiceOptions options;
  options.paths = rvpn::ServicePaths::make(dir / "data", dir / "bin");
  fs::create_directories(options.paths.data_dir);
  std::ofstream(options.paths.data_dir / "fake-core-scenario.json") << R"({"tun":"pretend"})";
  options.server.socket_path = dir / "service.sock";
  options.server.lock_path = dir / "service.lock";
  options.server.peer_allowed = [](uid_t) { return true; };

  std::string config = read_file(std::string(RVPN_TEST_DATA_DIR) + "/config/tun_example.json");
  const std::string api = "127.0.0.1:19190";
  config.replace(config.find(api), api.size(), "127.0.0.1:" + std::to_string(rvpn::pick_free_port(0)));
  const std::string start = rvpn::encode_request(rvpn::Request{rvpn::Request::Start{
      config,
      {{"geosite-category-ru", rvpn::base64_encode("s")}, {"geoip-ru", rvpn::base64_encode("i")}},
      true}});

  rvpn::Runtime runtime;
  runtime.start();
  rvpn::Watch<bool> shutdown(false);
  std::promise<void> served;
  auto served_done = served.get_future();
  runtime.spawn([&]() -> asio::awaitable<void> {
    co_await rvpn::serve(options, runtime.executor(), shutdown);
    served.set_value();
  });
  while (!fs::exists(options.server.socket_path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  constexpr int kStarts = 5;
  double total_s = 0;
  for (int i = 0; i < kStarts; ++i) {
    auto t0 = Clock::now();
    std::string reply = call_service(options.server.socket_path, start);
    total_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!reply.starts_with("{\"ok\":true")) {
      std::fprintf(stderr, "start failed: %s", reply.c_str());
      return 1;
    }
  }
  const double start_s = total_s / kStarts;

  // A start line of 28.8 MiB, nearly all of it one rule set.
  constexpr std::size_t kLargeLine = 288 * (1u << 20) / 10;
  const std::size_t base64_bytes = kLargeLine - start.size() - 32;
  const std::string large_line = rvpn::encode_request(rvpn::Request{
      rvpn::Request::Start{config,
                           {{"geosite-category-ru", rvpn::base64_encode("s")},
                            {"geoip-ru", rvpn::base64_encode(std::string(base64_bytes / 4 * 3, 'i'))}},
                           true}});
  constexpr int kLargeStarts = 12;
  const Flood flood = flood_of_starts(options.server.socket_path, large_line, kLargeStarts);

  constexpr int kClients = 255;
  constexpr double kSeconds = 5;
  asio::io_context clients;
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0};
  for (int i = 0; i < kClients; ++i)
    asio::co_spawn(clients, status_client(options.server.socket_path.string(), stop, answered),
                   asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { clients.run(); });
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  stop.store(true);
  const long count = answered.load();
  for (auto& t : threads) t.join();

  shutdown.send(true);
  served_done.wait();
  runtime.stop();
  runtime.join();
  fs::remove_all(dir);

  std::printf("%-40s %12s %12s\n", "figure", "value", "goal");
  std::printf("%-40s %12.3f %12s\n", "start request to reply, s (mean of 5)", start_s, "");
  std::printf("%-40s %12.3f %12s\n", "ratio to the 1.5 s start check", start_s / 1.5, "<= 1.05");
  std::printf("%-40s %12.3f %12s\n", "status during 12 starts of 28.8 MiB, s", flood.worst_status_s, "<= 1");
  std::printf("%-40s %12d %12s\n", "  statuses answered meanwhile", flood.statuses, "");
  std::printf("%-40s %12d %12d\n", "  of the 12 starts, answered ok", flood.started, kLargeStarts);
  std::printf("%-40s %12.3f %12s\n", "  all 12 answered after, s", flood.all_answered_s, "");
  std::printf("%-40s %12.0f %12s\n", "status requests/s, 255 clients", count / kSeconds, "");
  return 0;
}
