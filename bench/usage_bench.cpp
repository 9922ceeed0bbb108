// Figures of the back-end client's background work:
//  - the CPU time of one usage tick while connected (one read of the status and one counter update;
//    goal: a few microseconds, against its 5-second period);
//  - the installer check: SHA-256 over a 64 MiB download held in memory, in MiB/s;
//  - the installer's address list from a version answer with 100,000 addresses, every one named
//    twice (goal: 20 ms or less), and from 65,536 distinct addresses, plain or chosen to collide
//    under a fixed hash (goal: chosen at most 5 times plain).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "async/runtime.h"
#include "backend/backend_client.h"
#include "backend/update_install.h"
#include "backend/usage.h"
#include "engine/engine.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;

const bool kMemoryGSettings = [] {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

void BM_UsageTickWhileConnected(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "rvpn-usage-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  Runtime rt(2, 2);
  rt.start();
  AppInit init;
  init.data_dir = dir;
  init.exe_dir = dir;
  auto app = App::create(std::move(init)).value();
  app->conn.try_write()->status = ConnState::on;
  BackendEnv env;
  env.origin = "https://127.0.0.1:1";  // the install announcement fails at once
  auto time = std::chrono::steady_clock::time_point{};
  UsageOptions options;
  options.monotonic = [&time] { return time; };
  options.report_every = std::chrono::seconds(1'000'000'000);
  auto client = std::make_shared<BackendClient>(env, options);
  app->set_backend(client);
  UsageTask task(app, client->usage(), env, options);
  rt.block_on(task.start());
  for (auto _ : state) {
    time += std::chrono::seconds(5);
    rt.block_on(task.tick());
  }
  state.counters["connected_sec"] =
      static_cast<double>(client->usage()->slot.try_lock()->value().connected_sec);
  rt.stop();
  rt.join();
  app.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_UsageTickWhileConnected)->Unit(benchmark::kMicrosecond);

void BM_InstallerDigest(benchmark::State& state) {
  const std::string installer(64u << 20, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(installer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(installer.size()));
}
BENCHMARK(BM_InstallerDigest)->Unit(benchmark::kMillisecond);

void BM_InstallerCandidates(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  nlohmann::json urls = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i)
    urls.push_back("https://mirror-" + std::to_string(i % (count / 2)) + ".example/setup.exe");
  const nlohmann::json answer = {{"url", "/files/setup.exe"}, {"urls", std::move(urls)}};
  std::size_t kept = 0;
  for (auto _ : state) {
    const auto candidates = installer_candidates(answer, "https://o.example");
    kept = candidates.size();
    benchmark::DoNotOptimize(candidates.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_InstallerCandidates)->Arg(100000)->Unit(benchmark::kMillisecond);

// A version answer of `count` distinct mirror addresses. Chosen ones are those whose
// std::hash<std::string_view> falls into the first 64th of a table of the smallest power of two
// at least twice `count`: a back end that knows a fixed hash can make an open-addressing table
// of that size one long cluster.
nlohmann::json mirror_answer(std::size_t count, bool chosen) {
  std::size_t table_size = 2;
  while (table_size < 2 * count) table_size *= 2;
  const std::hash<std::string_view> hash;
  nlohmann::json urls = nlohmann::json::array();
  for (std::size_t k = 0; urls.size() < count; ++k) {
    std::string url = "https://mirror-" + std::to_string(k) + ".example/setup.exe";
    if (!chosen || (hash(url) & (table_size - 1)) < table_size / 64) urls.push_back(std::move(url));
  }
  return {{"urls", std::move(urls)}};
}

// Distinct plain addresses against as many chosen ones (goal: chosen at most 5 times plain).
void BM_InstallerCandidatesDistinct(benchmark::State& state, bool chosen) {
  const nlohmann::json answer = mirror_answer(static_cast<std::size_t>(state.range(0)), chosen);
  std::size_t kept = 0;
  std::size_t probes = 0;
  for (auto _ : state) {
    const auto candidates = installer_candidates(answer, "https://o.example", &probes);
    kept = candidates.size();
    benchmark::DoNotOptimize(candidates.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["probes_per_address"] = static_cast<double>(probes) / static_cast<double>(kept);
}
BENCHMARK_CAPTURE(BM_InstallerCandidatesDistinct, plain, false)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InstallerCandidatesDistinct, chosen, true)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rvpn

BENCHMARK_MAIN();
