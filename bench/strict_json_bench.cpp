// Speed and memory of the strict JSON reader on the worst input shapes (many tiny values: 16 MiB state
// files, 32 MiB service request lines) and on an ordinary large servers.json.
//
// Figures: bytes_per_second is the input read per second; peak_heap_per_input_byte is the highest heap
// use during one read (the record built included, the input itself not) divided by the input size.
// The input held by the caller adds one more input size to the whole read's memory.
#include <benchmark/benchmark.h>

#include <string>

#include "heap_counter.h"
#include "records.h"
#include "state_files.h"
#include "strict_json.h"

namespace rvpn {
namespace {

constexpr std::size_t k16 = 16u << 20, k32 = 32u << 20;

std::string repeated(std::string_view head, std::string_view item, std::string_view tail, std::size_t total) {
  std::string out(head);
  out.reserve(total);
  out += item;
  while (out.size() + 1 + item.size() + tail.size() <= total) {
    out += ',';
    out += item;
  }
  out += tail;
  return out;
}

struct Request {
  std::string name;
  std::uint64_t count = 0;
};

bool read_request(const std::string& text) {
  static const std::vector<JsonField<Request>> fields = {json_field("name", &Request::name),
                                                         json_field("count", &Request::count)};
  return read_json_text<Request>(
             text,
             [](JsonReader& in) -> Result<Request> {
               Request r;
               if (Result<void> ok = read_record<Request>(in, "Request", fields, false, r); !ok)
                 return make_error(ok.error());
               return r;
             },
             k32)
      .ok();
}

std::string servers_text(std::size_t count) {
  std::vector<Server> servers;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    servers.push_back({"srv-" + n, "\U0001F1F3\U0001F1F1 Нидерланды " + n, "NL", "node" + n + ".example.net",
                       443, "6f1c2a4e-0d3b-4c1a-9b7e-2f5d8a9c" + n, "xtls-rprx-vision", "reality",
                       "www.example.com", "chrome", "Zk3v0pQ8s1aB2cD3eF4gH5iJ6kL7mN8oP9qR0sT1uV2", "0123abcd",
                       "tcp", "", "", ""});
  }
  return pretty_text(to_ordered_json(servers));
}

template <typename Read>
void run(benchmark::State& state, const std::string& input, Read read) {
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = bench::heap_mark();
    const bool ok = read(input);
    benchmark::DoNotOptimize(ok);
    peak = std::max(peak, bench::heap_peak_since(base));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["input_mib"] = static_cast<double>(input.size()) / (1 << 20);
  state.counters["peak_heap_per_input_byte"] = static_cast<double>(peak) / static_cast<double>(input.size());
}

void BM_SettingsUnknownKeyZeros(benchmark::State& state) {
  static const std::string input = repeated("{\"x\":[", "0", "]}", k16);
  run(state, input, [](const std::string& t) { return Settings::from_json_text(t).ok(); });
}
BENCHMARK(BM_SettingsUnknownKeyZeros)->Unit(benchmark::kMillisecond);

void BM_SettingsUnknownKeyEmptyArrays(benchmark::State& state) {
  static const std::string input = repeated("{\"x\":[", "[]", "]}", k16);
  run(state, input, [](const std::string& t) { return Settings::from_json_text(t).ok(); });
}
BENCHMARK(BM_SettingsUnknownKeyEmptyArrays)->Unit(benchmark::kMillisecond);

void BM_SettingsArrayFormEmptyArrays(benchmark::State& state) {
  static const std::string input = repeated("[", "[]", "]", k16);
  run(state, input, [](const std::string& t) { return Settings::from_json_text(t).ok(); });
}
BENCHMARK(BM_SettingsArrayFormEmptyArrays)->Unit(benchmark::kMillisecond);

void BM_ServersKnownListZeros(benchmark::State& state) {
  static const std::string input = repeated("[", "0", "]", k16);
  run(state, input, [](const std::string& t) { return Server::list_from_json_text(t).ok(); });
}
BENCHMARK(BM_ServersKnownListZeros)->Unit(benchmark::kMillisecond);

// Not a skipped shape: every element is kept in the record, so memory follows the record's own size.
void BM_SettingsKnownListEmptyStrings(benchmark::State& state) {
  static const std::string input = repeated("{\"always_proxy\":[", "\"\"", "]}", k16);
  run(state, input, [](const std::string& t) { return Settings::from_json_text(t).ok(); });
}
BENCHMARK(BM_SettingsKnownListEmptyStrings)->Unit(benchmark::kMillisecond);

void BM_RequestLineUnknownKeyZeros(benchmark::State& state) {
  static const std::string input = repeated("{\"name\":\"a\",\"x\":[", "0", "],\"count\":1}", k32);
  run(state, input, read_request);
}
BENCHMARK(BM_RequestLineUnknownKeyZeros)->Unit(benchmark::kMillisecond);

void BM_RequestLineUnknownKeyEmptyArrays(benchmark::State& state) {
  static const std::string input = repeated("{\"name\":\"a\",\"x\":[", "[]", "],\"count\":1}", k32);
  run(state, input, read_request);
}
BENCHMARK(BM_RequestLineUnknownKeyEmptyArrays)->Unit(benchmark::kMillisecond);

void BM_RequestLineLongString(benchmark::State& state) {
  static const std::string input = "{\"name\":\"" + std::string(k32 - 40, 'a') + "\",\"count\":1}";
  run(state, input, read_request);
}
BENCHMARK(BM_RequestLineLongString)->Unit(benchmark::kMillisecond);

void BM_ServersJson20000(benchmark::State& state) {
  static const std::string input = servers_text(20000);
  run(state, input, [](const std::string& t) { return Server::list_from_json_text(t).ok(); });
}
BENCHMARK(BM_ServersJson20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rvpn

BENCHMARK_MAIN();
