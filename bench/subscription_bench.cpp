// Time to turn a subscription body of 10,000 links into servers with unique keys, for a plain body
// and for the same body in base64 (the goal: 20 ms each), and how that time grows: 100,000 links
// within ten times the goal, and a cost per link that stays flat as the list grows (400,000 links
// are measured too, so the growth beyond 100,000 shows whether anything grows faster than the
// list). One name in ten repeats, so the key numbering is exercised too. A subscription is parsed
// once per refresh, hours apart, into memory the process no longer holds: so after each timed round
// the list is dropped and the freed heap is handed back to the system (untimed). A third figure
// copies the parsed list and drops the copy, without any parsing: what the memory of the result
// alone costs at each size. After the table, the run prints for each form the times, the cost per
// link and the ratios between the sizes.
#include <malloc.h>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "subscription.h"
#include "text.h"

namespace rvpn {
namespace {

std::string links(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const std::string name =
        i % 10 == 0 ? "%F0%9F%87%A9%F0%9F%87%AA%20Germany" : "Server%20" + std::to_string(i);
    out += "vless://11111111-2222-3333-4444-555555555555@s" + std::to_string(i) +
           ".example.net:443?security=reality&sni=www.example.com&fp=chrome"
           "&pbk=0123456789abcdefghijklmnopqrstuvwxyzABCDEFG&sid=ab12&type=tcp&flow=xtls-rprx-vision#" +
           name + "\r\n";
  }
  return out;
}

void parse(benchmark::State& state, bool base64) {
  const int count = static_cast<int>(state.range(0));
  const std::string body = base64 ? base64_encode(links(count)) : links(count);
  for (auto _ : state) {
    auto servers = real_servers(parse_subscription_body(body));
    if (!servers.ok() || static_cast<int>(servers->size()) != count)
      state.SkipWithError("wrong server count");
    benchmark::DoNotOptimize(servers);
    state.PauseTiming();
    { auto gone = std::move(servers); }
    malloc_trim(0);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

// The same servers as a parse gives, copied into a fresh list and dropped again: the same number of
// records and of heap blocks behind their texts, made and freed in the same order.
void BM_ServerListAlone(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<Server> parsed = parse_subscription_body(links(count));
  if (static_cast<int>(parsed.size()) != count) state.SkipWithError("wrong server count");
  for (auto _ : state) {
    std::vector<Server> copy;
    copy.reserve(parsed.size());
    for (const Server& s : parsed) copy.push_back(s);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ParsePlainSubscription(benchmark::State& state) {
  parse(state, false);
}
void BM_ParseBase64Subscription(benchmark::State& state) {
  parse(state, true);
}

BENCHMARK(BM_ParsePlainSubscription)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(400000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseBase64Subscription)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(400000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ServerListAlone)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The console table as usual, keeping each run's time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of the repetitions where there are several (the shared machine is noisy), else the
    // one run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[name] = run.GetAdjustedRealTime();
      else if (run.run_type == Run::RT_Iteration)
        times_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    const std::pair<const char*, bool> figures[] = {
        {"BM_ParsePlainSubscription", true}, {"BM_ParseBase64Subscription", true}, {"BM_ServerListAlone", false}};
    for (const auto& [form, parse] : figures) {
      const double small = time_of(std::string(form) + "/10000");
      const double large = time_of(std::string(form) + "/100000");
      if (small <= 0 || large <= 0) continue;
      std::printf("%s: 10000 links %.2f ms%s, 100000 links %.2f ms%s, ratio %.2f%s\n", form, small,
                  parse ? " (goal <= 20)" : "", large, parse ? " (goal <= 200)" : "", large / small,
                  parse ? "" : " (no parsing)");
      const double largest = time_of(std::string(form) + "/400000");
      if (largest <= 0) continue;
      std::printf("%s: per link %.3f us at 10000, %.3f us at 100000, %.3f us at 400000; "
                  "400000 / 100000 links: ratio %.2f\n",
                  form, small * 1000 / 10000, large * 1000 / 100000, largest * 1000 / 400000, largest / large);
    }
  }

 private:
  double time_of(const std::string& name) const {
    if (const auto it = medians_.find(name); it != medians_.end()) return it->second;
    const auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

  std::map<std::string, double> times_, medians_;
};

}  // namespace
}  // namespace rvpn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rvpn::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
