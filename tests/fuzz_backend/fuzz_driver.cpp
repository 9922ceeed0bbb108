// A stand-in for libFuzzer where the compiler has none (g++): runs the target on every seed file, then
// on random mutations of them (byte changes, insertions, deletions, tokens, splices) until the time or
// run limit. Deterministic for a given -seed. Usage: <target> [-max_total_time=S] [-runs=N] [-seed=N] DIR...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Defined by whichever fuzz target is linked with this driver.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run_one(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Makes 1 to 4 random edits to a copy of `s`. Each edit picks a position in 0..size and one of
// five kinds: overwrite a byte, insert a random byte, erase 1 to 8 bytes, insert a token, or
// splice in up to 32 bytes from another seed.
std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  // Fragments of the link, subscription and base64 grammars, so mutations reach parser branches
  // that random bytes rarely hit.
  constexpr std::string_view kTokens[] = {"vless://", "@", ":",          "[",         "]:",           "?",
                                          "&",        "=", "#",          "%",         "%F0",          "\r\n",
                                          "base64:",  ";", "type=xhttp", "security=", "\xF0\x9F\x87", "=="};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        // `pos` may equal the size (an insertion point), so it is reduced modulo the size before
        // indexing.
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(pos, 1, static_cast<char>(rng()));
        break;
      case 2:
        // erase clips a count that runs past the end, so erasing near the end never overruns.
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
        break;
      case 3:
        s.insert(pos, kTokens[rng() % std::size(kTokens)]);
        break;
      default: {
        const std::string& other = seeds[rng() % seeds.size()];
        // substr clips the length, so a splice taken near the end of the other seed is simply
        // shorter.
        if (!other.empty()) s.insert(pos, other.substr(rng() % other.size(), 1 + rng() % 32));
      }
    }
  }
  // Caps each input at 4096 bytes so repeated insertions cannot grow it without bound.
  if (s.size() > 4096) s.resize(4096);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double max_seconds = 10;
  long long max_runs = -1;
  std::uint64_t seed = 1;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // rfind at position 0 is a prefix test; the offset 16 skips "-max_total_time=".
    if (arg.rfind("-max_total_time=", 0) == 0) {
      max_seconds = std::atof(arg.c_str() + 16);
    } else if (arg.rfind("-runs=", 0) == 0) {
      max_runs = std::atoll(arg.c_str() + 6);
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (arg.rfind("-", 0) == 0) {
      continue;  // other libFuzzer flags mean nothing here
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg)) {
        std::ifstream in(e.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
  }
  // With no seeds the run starts from one empty input, so the random pick below always has
  // something to choose.
  if (seeds.empty()) seeds.emplace_back();
  for (const auto& s : seeds) run_one(s);

  // A fixed seed makes the whole mutation sequence repeat for the same -seed and seed files.
  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
  long long runs = 0;
  // The default -1 means no run limit, leaving only the deadline.
  for (; max_runs < 0 || runs < max_runs; ++runs) {
    // The clock is read once every 256 runs, so the time limit can be overshot by up to 255 runs.
    if ((runs & 255) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    run_one(mutate(seeds[rng() % seeds.size()], seeds, rng));
  }
  // Reaching this line means no target call aborted.
  std::printf("fuzz driver: %lld mutated inputs, no failure\n", runs);
  return 0;
}
