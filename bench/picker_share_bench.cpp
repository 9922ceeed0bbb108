// Figures of the page commands that compute on the worker thread: the share screen's QR code, the
// running-program list and the log tail of a problem report.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "page/problem_report.h"
#include "page/process_list.h"
#include "page/share.h"

namespace {

// The link is a fixed 32-character prefix plus range(0) copies of 'k', so Arg(32) measures a
// 64-character link and Arg(2290) one of 2322 characters.
void BM_ShareTypicalLink(benchmark::State& state) {
  const std::string link =
      "https://sub.example.org/api/sub/" + std::string(static_cast<std::size_t>(state.range(0)), 'k');
  for (auto _ : state) {
    auto answer = rvpn::share_answer(link);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ShareTypicalLink)->Arg(32)->Arg(300)->Arg(2290)->Unit(benchmark::kMicrosecond);

void BM_ListRunningPrograms(benchmark::State& state) {
  std::size_t count = 0;
  for (auto _ : state) {
    auto list = rvpn::list_running_programs();
    count = list.size();
    benchmark::DoNotOptimize(list);
  }
  // Only the list size from the last iteration is reported.
  state.counters["programs"] = static_cast<double>(count);
}
BENCHMARK(BM_ListRunningPrograms)->Unit(benchmark::kMillisecond);

void BM_ReportLogTail(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "rvpn-bench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so tmpl must stay a writable buffer.
  const fs::path dir = mkdtemp(tmpl.data());
  const fs::path log = dir / "core.log";
  {
    std::ofstream out(log, std::ios::binary);
    const std::string line =
        "+0300 2026-12-13 10:00:00 INFO [1234 0ms] outbound/vless[nl-1]: соединение открыто\n";
    // range(0) << 20 is the size in MiB; whole lines are written until it is reached, so the file
    // can end up to one line longer.
    for (std::size_t written = 0; written < static_cast<std::size_t>(state.range(0)) << 20;
         written += line.size())
      out << line;
  }
  for (auto _ : state) {
    auto tail = rvpn::core_log_tail(log);
    benchmark::DoNotOptimize(tail);
  }
  // Throughput is counted as the nominal log size once per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (state.range(0) << 20));
  fs::remove_all(dir);
}
BENCHMARK(BM_ReportLogTail)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
