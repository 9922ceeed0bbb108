// Time to turn a subscription body of 10,000 and 100,000 links into servers with unique keys, for a
// plain body and for the same body in base64 (the goal: 20 ms for 10,000 links, growing linearly).
// One name in ten repeats, so the key numbering is exercised too.
#include <string>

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
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_ParsePlainSubscription(benchmark::State& state) {
  parse(state, false);
}
void BM_ParseBase64Subscription(benchmark::State& state) {
  parse(state, true);
}

BENCHMARK(BM_ParsePlainSubscription)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseBase64Subscription)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rvpn

BENCHMARK_MAIN();
