// The connection engine's figures, side by side in one run:
//  - connect in proxy mode with the stand-in core, as a ratio to the 1.2 s start check (goal <= 1.05);
//  - a latency run over 200 servers through the core, as a ratio to one probe alone (goal <= 1.1);
//  - the CPU time of one monitor cycle with 1,000 open connections in the core's reply (goal <= 0.2 ms),
//    whole (HTTP included) and for reading and accounting the reply alone.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "async/runtime.h"
#include "core_interface.h"
#include "engine.h"
#include "latency.h"
#include "state_files.h"
#include "traffic_monitor.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const bool kMemoryGSettings = [] {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

Server bench_server(int i) {
  Server s;
  s.key = "server-" + std::to_string(i);
  s.name = s.key;
  s.host = "198.51.100." + std::to_string(i % 250 + 1);
  s.port = 443;
  s.uuid = "00000000-0000-0000-0000-000000000001";
  s.network = "tcp";
  s.security = "tls";
  s.sni = "example.org";
  return s;
}

// A data directory with an account, `n` servers and the stand-in core, and an App on a runtime.
struct Bench {
  explicit Bench(int servers) {
    std::string tmpl = (fs::temp_directory_path() / "rvpn-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    fs::copy_file(FAKE_CORE_PATH, core::executable_path(dir));
    save_account(dir, Account{"", "https://sub.example.org/s/abc", "", "link"});
    std::vector<Server> list;
    for (int i = 0; i < servers; ++i) list.push_back(bench_server(i));
    save_servers(dir, list);
    Settings s;
    s.mode = Mode::proxy;
    s.ru_direct = false;
    save_settings(dir, s);
    AppInit init;
    init.data_dir = dir;
    init.exe_dir = dir;
    init.engine.service.socket_path = dir / "service.sock";
    init.engine.ping_after_connect = std::chrono::hours(24);
    app = App::create(std::move(init)).value();
    rt.start();
  }
  ~Bench() {
    rt.block_on(app->disconnect());
    rt.stop();
    rt.join();
    app.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::shared_ptr<App> app;
  Runtime rt{2, 2};
};

void BM_ConnectProxyMode(benchmark::State& state) {
  Bench b(20);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = b.rt.block_on(b.app->connect());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) state.SkipWithError(r.error().c_str());
    state.SetIterationTime(s);
    total += s;
    b.rt.block_on(b.app->disconnect());
  }
  state.counters["ratio_to_start_check"] = total / static_cast<double>(state.iterations()) / 1.2;
}
BENCHMARK(BM_ConnectProxyMode)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LatencyRun200ThroughCore(benchmark::State& state) {
  Bench b(200);
  if (!b.rt.block_on(b.app->connect())) {
    state.SkipWithError("connect failed");
    return;
  }
  // One probe alone: the slowest single probe of the run is one of these.
  double single = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    (void)b.rt.block_on(probe_delay("server-0", "", 0, true, b.app));
    single = std::max(single, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    b.rt.block_on(b.app->ping_servers());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  state.counters["single_probe_ms"] = single * 1000;
  state.counters["ratio_to_single_probe"] = total / static_cast<double>(state.iterations()) / single;
}
BENCHMARK(BM_LatencyRun200ThroughCore)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The core's reply with 1,000 open connections, in the stand-in core's shape.
std::string thousand_connections(std::uint64_t grow) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) {
    list.push_back(
        {{"id", "fa6e" + std::to_string(100000 + i) + "-0000-4000-8000-000000000000"},
         {"download", 100000 + i * 10 + grow},
         {"upload", 2000 + i + grow},
         {"chains", i % 3 == 0 ? nlohmann::json{"direct"} : nlohmann::json{"server-1", "auto", "proxy"}},
         {"start", "2026-12-13T10:00:00.000000000Z"},
         {"rule", "final"},
         {"rulePayload", ""},
         {"metadata",
          {{"network", "tcp"},
           {"type", "mixed/mixed-in"},
           {"host", "host" + std::to_string(i) + ".example.com"},
           {"destinationPort", "443"}}}});
  }
  return nlohmann::json{
      {"downloadTotal", 123456789 + grow}, {"uploadTotal", 1234567 + grow}, {"connections", list}}
      .dump();
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_MonitorCycle1000Connections(benchmark::State& state) {
  Bench b(5);
  const std::string bodies[2] = {thousand_connections(0), thousand_connections(1000)};
  int which = 0;
  httplib::Server api;
  api.Get("/connections", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bodies[which ^= 1], "application/json");
  });
  api.Get(R"(/proxies/(.*))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"now":"server-1"})", "application/json");
  });
  if (!api.bind_to_port("127.0.0.1", b.app->api_port)) {
    state.SkipWithError("api port taken");
    return;
  }
  std::thread serving([&] { api.listen_after_bind(); });
  // A stop before the server loop runs would be lost: wait until it runs.
  while (!api.is_running()) std::this_thread::yield();
  b.rt.block_on(
      [&]() -> boost::asio::awaitable<void> { (co_await b.app->conn.write())->status = ConnState::on; }());
  TrafficMonitor monitor(b.app);
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) b.rt.block_on(monitor.cycle());
  state.counters["process_cpu_ms_per_cycle"] =
      (process_cpu_seconds() - cpu0) * 1000 / static_cast<double>(state.iterations());
  b.rt.block_on(
      [&]() -> boost::asio::awaitable<void> { (co_await b.app->conn.write())->status = ConnState::off; }());
  api.stop();
  serving.join();
}
BENCHMARK(BM_MonitorCycle1000Connections)->Iterations(300)->Unit(benchmark::kMillisecond);

// Reading and accounting the reply: the monitor's own work in a cycle.
void BM_ReadAndAccount1000Connections(benchmark::State& state) {
  const std::string bodies[2] = {thousand_connections(0), thousand_connections(1000)};
  TrafficMeter meter;
  int which = 0;
  for (auto _ : state) {
    auto reply = parse_connections(bodies[which ^= 1]);
    benchmark::DoNotOptimize(meter.account(*reply));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodies[0].size()));
}
BENCHMARK(BM_ReadAndAccount1000Connections)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rvpn

BENCHMARK_MAIN();
