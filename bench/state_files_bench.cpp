// Time to save and load each state file; servers.json holds 1,000 servers. Saves include the flush to
// disk, so their figures depend on the file system of the temporary directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "state_files.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;

// Creates one mkdtemp directory on first call and returns the same path after that, so every save
// and load in the run shares it; if mkdtemp fails the process aborts rather than writing to an
// unnamed path.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "rvpn-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

// Builds the 1,000 servers with varied fields: port and id suffix are 1000 + i (server 7 gets port
// 1007), odd i uses "reality" and even i "tls", and i divisible by 3 uses "xhttp" instead of
// "tcp".
std::vector<Server> thousand_servers() {
  std::vector<Server> out;
  for (int i = 0; i < 1000; ++i) {
    std::string n = std::to_string(i);
    out.push_back({"srv-" + n, "\U0001F1F3\U0001F1F1 Нидерланды " + n, "NL", "node" + n + ".example.net",
                   static_cast<std::uint16_t>(1000 + i),
                   "6f1c2a4e-0d3b-4c1a-9b7e-2f5d8a9c" + std::to_string(1000 + i), "xtls-rprx-vision",
                   i % 2 ? "reality" : "tls", "www.example.com", "chrome",
                   "Zk3v0pQ8s1aB2cD3eF4gH5iJ6kL7mN8oP9qR0sT1uV2", "0123abcd", i % 3 ? "tcp" : "xhttp", "/xh",
                   "cdn.example.org", "auto"});
  }
  return out;
}

// Only the app filter and the always-direct list are set; every other setting keeps its default.
Settings sample_settings() {
  Settings s;
  s.app_filter = {FilterMode::only, {"firefox.exe", "Telegram.exe"}};
  s.always_direct = {"example.ru", "bank.example"};
  return s;
}

template <typename Save>
void run_save(benchmark::State& state, Save save) {
  // The save's disk write is its side effect, so no result needs guarding from the optimizer.
  for (auto _ : state) save();
}

template <typename Load>
void run_load(benchmark::State& state, Load load) {
  // DoNotOptimize keeps the loaded record alive so the parse cannot be dropped.
  for (auto _ : state) benchmark::DoNotOptimize(load());
}

void BM_SaveSettings(benchmark::State& s) {
  run_save(s, [] { save_settings(bench_dir(), sample_settings()); });
}
void BM_LoadSettings(benchmark::State& s) {
  run_load(s, [] { return load_settings(bench_dir()); });
}
void BM_SaveAccount(benchmark::State& s) {
  run_save(s, [] { save_account(bench_dir(), {"token", "https://sub.example.net/s/abc", "Иван", "link"}); });
}
void BM_LoadAccount(benchmark::State& s) {
  run_load(s, [] { return load_account(bench_dir()); });
}
void BM_SaveServers1000(benchmark::State& s) {
  // The list is built once, outside the timed loop, so only the save is measured.
  const auto servers = thousand_servers();
  run_save(s, [&] { save_servers(bench_dir(), servers); });
}
void BM_LoadServers1000(benchmark::State& s) {
  run_load(s, [] {
    auto list = load_servers(bench_dir());
    // Any count other than 1,000 aborts the run, so the load has to read the file
    // BM_SaveServers1000 wrote earlier in the same process.
    if (list.size() != 1000) std::abort();
    return list;
  });
}
void BM_SaveSubInfo(benchmark::State& s) {
  run_save(s, [] { save_sub_info(bench_dir(), {{1, 2, 3, 4}, "Мой тариф", 1765600000, ""}); });
}
void BM_LoadSubInfo(benchmark::State& s) {
  run_load(s, [] { return load_sub_info(bench_dir()); });
}
void BM_SaveRouting(benchmark::State& s) {
  run_save(s, [] { write_routing_json(bench_dir(), RoutingRules::default_value()); });
}
void BM_LoadRouting(benchmark::State& s) {
  run_load(s, [] { return load_routing(bench_dir()); });
}
void BM_SaveTraffic(benchmark::State& s) {
  run_save(s, [] { save_traffic(bench_dir(), "traffic.json", {"2026-12-13", 1, 2, "2026-12", 3, 4}); });
}
void BM_LoadTraffic(benchmark::State& s) {
  run_load(s, [] { return load_traffic(bench_dir()); });
}

// Each load runs after its save, so it reads the file just written.
BENCHMARK(BM_SaveSettings)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveAccount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadAccount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveServers1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadServers1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveSubInfo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadSubInfo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveRouting)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadRouting)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveTraffic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadTraffic)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rvpn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing at exit; if no benchmark ran,
  // bench_dir() creates the directory here only for it to be removed.
  std::filesystem::remove_all(rvpn::bench_dir(), ec);
  return 0;
}
