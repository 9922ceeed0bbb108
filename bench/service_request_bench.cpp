// Speed and memory of the service's request-line reader on the worst shapes of a 32 MiB line: one huge
// `config` text (also at a length just past a power of two, where growing buffers waste the most),
// huge unknown values (a string, wide and deep arrays, many keys), and `rule_sets` lists of many tiny
// pairs.
//
// Figures: bytes_per_second is the line read per second; peak_per_input is the highest heap use during
// one read, the line itself included (the service holds it while it parses), divided by the line's
// size. The goal is at most 4.
#include <benchmark/benchmark.h>

#include <string>

#include "heap_counter.h"
#include "service_protocol.h"

namespace rvpn {
namespace {

constexpr std::size_t kLine = kMaxRequestLineBytes;

// head + item (+ "," + item)... + tail + "\n", at most `total` bytes.
std::string repeated(std::string_view head, std::string_view item, std::string_view tail,
                     std::size_t total = kLine) {
  std::string out(head);
  out.reserve(total);
  out += item;
  while (out.size() + 1 + item.size() + tail.size() + 1 <= total) {
    out += ',';
    out += item;
  }
  out += tail;
  out += '\n';
  return out;
}

// `count` nested arrays, each holding `width` zeros before the next level.
std::string deep(int count, std::size_t width) {
  std::string zeros;
  for (std::size_t i = 0; i < width; ++i) zeros += "0,";
  std::string out = "{\"cmd\":\"status\",\"x\":";
  for (int i = 0; i < count; ++i) out += "[" + zeros;
  out += "0";
  out.append(static_cast<std::size_t>(count), ']');
  out += "}\n";
  return out;
}

std::string start_with_config(std::size_t config_bytes) {
  return "{\"cmd\":\"start\",\"config\":\"" + std::string(config_bytes, 'a') +
         "\",\"rule_sets\":[],\"keep_alive\":true}\n";
}

void run(benchmark::State& state, const std::string& (*make)(), bool expect_ok) {
  const std::string& input = make();
  std::size_t peak = 0;
  bool ok = false;
  for (auto _ : state) {
    const std::size_t base = bench::heap_mark();
    {
      Result<Request> r = parse_request(input);
      ok = r.ok();
      benchmark::DoNotOptimize(r);
    }
    peak = std::max(peak, bench::heap_peak_since(base));
  }
  if (ok != expect_ok) state.SkipWithError("the line was not read as expected");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["input_mib"] = static_cast<double>(input.size()) / (1 << 20);
  state.counters["peak_per_input"] =
      static_cast<double>(peak + input.capacity()) / static_cast<double>(input.size());
}

#define RVPN_LINE(name, expr, ok)           \
  const std::string& name##_line() {        \
    static const std::string line = [] {    \
      std::string built = expr;             \
      built.shrink_to_fit();                \
      return built;                         \
    }();                                    \
    return line;                            \
  }                                         \
  void BM_##name(benchmark::State& state) { \
    run(state, name##_line, ok);            \
  }                                         \
  BENCHMARK(BM_##name)->Unit(benchmark::kMillisecond)->Iterations(3)

RVPN_LINE(ConfigWholeLine, start_with_config(kLine - 80), true);
RVPN_LINE(ConfigJustPastHalf, start_with_config((kLine / 2) + 1), true);
RVPN_LINE(ConfigEscapes,
          repeated("{\"cmd\":\"start\",\"rule_sets\":[],\"keep_alive\":false,\"config\":\"", "\\u00e9",
                   "\"}"),
          true);  // the repeat's commas land inside the text
RVPN_LINE(UnknownString, "{\"cmd\":\"status\",\"x\":\"" + std::string(kLine - 40, 'a') + "\"}\n", true);
RVPN_LINE(UnknownStringJustPastHalf,
          "{\"cmd\":\"status\",\"x\":\"" + std::string(kLine / 2 + 1, 'a') + "\"}\n", true);
RVPN_LINE(UnknownWideZeros, repeated("{\"cmd\":\"status\",\"x\":[", "0", "]}"), true);
RVPN_LINE(UnknownWideEmptyArrays, repeated("{\"cmd\":\"status\",\"x\":[", "[]", "]}"), true);
RVPN_LINE(UnknownManyKeys, repeated("{\"cmd\":\"status\",\"x\":{", "\"k\":0", "}}"), true);
RVPN_LINE(UnknownManyTopLevelKeys, repeated("{\"cmd\":\"status\",", "\"k\":{}", "}"), true);
RVPN_LINE(UnknownDeep, deep(126, (kLine / 126) / 2), true);
RVPN_LINE(RuleSetsEmptyPairs,
          repeated("{\"cmd\":\"start\",\"config\":\"{}\",\"keep_alive\":true,\"rule_sets\":[", "[\"\",\"\"]",
                   "]}"),
          true);
RVPN_LINE(RuleSetsTinyPairs,
          repeated("{\"cmd\":\"start\",\"config\":\"{}\",\"keep_alive\":true,\"rule_sets\":[",
                   "[\"a\",\"QQ==\"]", "]}"),
          true);
RVPN_LINE(RuleSetsOneHugePair,
          "{\"cmd\":\"start\",\"config\":\"{}\",\"keep_alive\":true,\"rule_sets\":[[\"a\",\"" +
              std::string(kLine - 100, 'A') + "\"]]}\n",
          true);

}  // namespace
}  // namespace rvpn

BENCHMARK_MAIN();
