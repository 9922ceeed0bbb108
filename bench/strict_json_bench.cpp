// Speed and memory of the strict JSON reader on the worst input shapes (many tiny values: 16 MiB state
// files, 32 MiB service request lines) and on an ordinary large servers.json; and of the tree reader
// of network answers on shapes of 4 MiB, the largest answer the client reads (each is read or refused
// in time linear in its size, and the value cap keeps every shape to milliseconds; the slowest shape
// is the one to watch, the goal being 50 ms).
//
// Figures: bytes_per_second is the input read per second; peak_heap_per_input_byte is the highest heap
// use during one read (the record built included, the input itself not) divided by the input size.
// The input held by the caller adds one more input size to the whole read's memory.
#include <benchmark/benchmark.h>

#include <string>

#include "backend/backend_api.h"
#include "heap_counter.h"
#include "net/network_json.h"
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

// Network answers: the largest the client reads, nested as deep as it allows.
constexpr std::size_t k4 = kMaxApiAnswerBytes;
constexpr int kNetworkDepth = kMaxNetworkJsonDepth;

bool read_tree(const std::string& text) {
  return read_network_json(text).ok();
}

// Elements `item`, each nested `depth` deep, in one array: the whole nests depth + 1 deep.
std::string nested_items(int depth, std::size_t total) {
  const std::string item = std::string(static_cast<std::size_t>(depth), '[') + std::string(depth, ']');
  return repeated("[", item, "]", total);
}

std::string distinct_keys(std::size_t total) {
  std::string out = "{";
  out.reserve(total);
  for (std::size_t i = 0; out.size() + 24 < total; ++i) {
    if (i) out += ',';
    out += "\"key" + std::to_string(i) + "\":0";
  }
  return out + "}";
}

struct TreeShape {
  const char* name;
  std::string (*make)();
};

// clang-format off
const TreeShape kTreeShapes[] = {
    {"EmptyObjects", [] { return repeated("[", "{}", "]", k4); }},
    {"EmptyArrays", [] { return repeated("[", "[]", "]", k4); }},
    {"Zeros", [] { return repeated("[", "0", "]", k4); }},
    {"NestedToTheLimit", [] { return nested_items(kNetworkDepth - 1, k4); }},
    {"NestedBeyondTheLimit", [] { return std::string(k4, '['); }},
    {"OneLongString", [] { return "\"" + std::string(k4 - 2, 'a') + "\""; }},
    {"LongEscapedString", [] {
       std::string s = "\"";
       while (s.size() + 7 < k4) s += "\\u00e9";
       return s + "\"";
     }},
    {"ShortStrings", [] { return repeated("[", "\"ab\"", "]", k4); }},
    {"DistinctKeys", [] { return distinct_keys(k4); }},
    {"RepeatedKey", [] { return repeated("{", "\"a\":0", "}", k4); }},
    {"Floats", [] { return repeated("[", "1.5e-3", "]", k4); }},
    {"LargeIntegers", [] { return repeated("[", "18446744073709551615", "]", k4); }},
    {"IntegersBeyond64Bits", [] { return repeated("[", "18446744073709551616", "]", k4); }},
    {"OneLongNumber", [] { return "1" + std::string(k4 - 1, '0'); }},
    {"OneLongFraction", [] { return "0." + std::string(k4 - 3, '1') + "1"; }},
    {"LongStringBadByteAtTheEnd", [] { return "\"" + std::string(k4 - 3, 'a') + "\xFF\""; }},
    {"UnterminatedLongString", [] { return "\"" + std::string(k4 - 1, 'a'); }},
    {"LongNumberBadCharAtTheEnd", [] { return "1" + std::string(k4 - 2, '0') + "x"; }},
    {"GarbageAfterTheValue", [] { return repeated("[", "{}", "]", k4 - 1) + "x"; }},
    {"NulAfterTheValue", [] { return repeated("[", "{}", "]", k4 - 1) + '\0'; }},
    // What is read, not refused: a core's group naming 30,000 servers.
    {"GroupOf30000Servers", [] {
       std::string s = R"({"type":"URLTest","now":"srv-0","all":[)";
       for (int i = 0; i < 30000; ++i) s += (i ? ",\"srv-" : "\"srv-") + std::to_string(i) + '"';
       return s + "]}";
     }},
};
// clang-format on

void BM_NetworkTree(benchmark::State& state, const TreeShape& shape) {
  const std::string input = shape.make();
  run(state, input, read_tree);
  state.counters["read"] = read_tree(input) ? 1 : 0;
}

[[maybe_unused]] const bool kTreeShapesRegistered = [] {
  for (const TreeShape& shape : kTreeShapes)
    benchmark::RegisterBenchmark((std::string("BM_NetworkTree/") + shape.name).c_str(), BM_NetworkTree, shape)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace rvpn

BENCHMARK_MAIN();
