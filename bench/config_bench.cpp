// Time to build the proxy-core configuration for 1,000 servers, and to print it in the two forms
// the callers use (pretty config.json in proxy mode, compact text of the TUN start request).
#include <string>

#include <benchmark/benchmark.h>

#include "singbox_config.h"

namespace rvpn {
namespace {

// The servers differ with i: every 10th gets a "Moscow LTE" name, even ones use reality and odd
// ones tls, and every third uses the xhttp network.
ConfigInputs thousand_servers(Mode mode) {
  ConfigInputs in;
  for (int i = 0; i < 1000; ++i) {
    Server s;
    s.key = "server-" + std::to_string(i);
    s.name = i % 10 == 0 ? "Moscow LTE " + std::to_string(i) : "Server " + std::to_string(i);
    s.host = "s" + std::to_string(i) + ".example.net";
    s.port = 443;
    s.uuid = "11111111-2222-3333-4444-555555555555";
    s.security = i % 2 == 0 ? "reality" : "tls";
    s.sni = "www.example.com";
    s.public_key = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
    s.short_id = "ab12";
    s.network = i % 3 == 0 ? "xhttp" : "tcp";
    in.servers.push_back(std::move(s));
  }
  in.settings.mode = mode;
  // server-500 is one of the generated keys, which run from server-0 to server-999.
  in.settings.server = "server-500";
  in.settings.app_filter = {FilterMode::except, {"game.exe", "torrent.exe"}};
  in.settings.always_proxy = {"example.org", "example.com"};
  in.settings.always_direct = {"bank.example"};
  in.available_tags = {"geosite-category-ru", "geoip-ru"};
  // TUN inputs use the placeholder constants for the three paths and proxy inputs use real paths,
  // matching the mode each benchmark below uses.
  in.rule_set_dir = mode == Mode::tun ? std::string(kRulesPlaceholder) : "/home/user/.local/share/app/rules";
  in.log_path = mode == Mode::tun ? std::string(kLogPlaceholder) : "/home/user/.local/share/app/core.log";
  in.cache_path = mode == Mode::tun ? std::string(kCachePlaceholder) : "/home/user/.local/share/app/cache.db";
  in.clash_secret = "0123456789abcdef0123456789abcdef";
  in.clash_port = 19190;
  in.mixed_port = 12080;
  return in;
}

void BM_Build1000(benchmark::State& state) {
  const ConfigInputs in = thousand_servers(Mode::tun);
  // The inputs are made once before the loop, so only building is timed. DoNotOptimize keeps the
  // result from being dropped.
  for (auto _ : state) benchmark::DoNotOptimize(build_singbox_config(in));
}
BENCHMARK(BM_Build1000)->Unit(benchmark::kMillisecond);

void BM_BuildAndPrintPretty1000(benchmark::State& state) {
  const ConfigInputs in = thousand_servers(Mode::proxy);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = config_text_pretty(build_singbox_config(in));
    // The last iteration's size is reported as the bytes counter, beside the time.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndPrintPretty1000)->Unit(benchmark::kMillisecond);

void BM_BuildAndPrintCompact1000(benchmark::State& state) {
  const ConfigInputs in = thousand_servers(Mode::tun);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = config_text_compact(build_singbox_config(in));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndPrintCompact1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rvpn

// Supplies main, which reads the benchmark flags and runs every benchmark registered above.
BENCHMARK_MAIN();
