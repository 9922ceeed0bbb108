// The tree reader of network answers against the JSON library's own parser: both accept the same
// texts and build the same tree, number types included.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "strict_json.h"

#define FUZZ_CHECK(cond) \
  if (!(cond)) std::abort()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rvpn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Depth and count unbounded here (the input is short): only the grammar and the values are compared.
  const Result<nlohmann::json> got = parse_json_tree(text, 1 << 20, std::numeric_limits<std::size_t>::max());
  // A NUL byte is refused outright; the library's reading of one is not compared.
  if (text.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!got.ok());
    return 0;
  }
  const nlohmann::json want = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(got.ok() == !want.is_discarded());
  if (got.ok()) {
    FUZZ_CHECK(*got == want);
    FUZZ_CHECK(got->dump() == want.dump());
  }
  // With a cap the read either gives the same tree or refuses.
  const Result<nlohmann::json> capped = parse_json_tree(text, 4, 16);
  if (capped.ok()) FUZZ_CHECK(got.ok() && *capped == *got);
  return 0;
}
