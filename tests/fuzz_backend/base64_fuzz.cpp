// The strict base64 decoder: every accepted text is the one canonical encoding of what it decodes to.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base64.h"
#include "text.h"

#define FUZZ_CHECK(cond) \
  if (!(cond)) std::abort()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rvpn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = base64_decode_strict(text, Base64Alphabet::standard, Base64Padding::required)) {
    // With required padding, re-encoding must give back the input byte for byte, so each accepted
    // text is the only valid spelling of its bytes.
    FUZZ_CHECK(base64_encode(*bytes) == text);
  }
  if (auto bytes = base64_decode_strict(text, Base64Alphabet::standard, Base64Padding::forbidden)) {
    const std::string padded = base64_encode(*bytes);
    // The encoder always pads, so its output is cut at the first '='; for example "QQ" decodes to
    // "A", encodes to "QQ==" and is cut back to "QQ".
    FUZZ_CHECK(padded.substr(0, padded.find('=')) == text);
  }
  if (auto bytes = base64_decode_strict(text, Base64Alphabet::url_safe, Base64Padding::required)) {
    std::string url = base64_encode(*bytes);
    // Turns the standard alphabet's '+' and '/' into '-' and '_', so the same canonical check
    // covers the URL-safe alphabet.
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    FUZZ_CHECK(url == text);
  }
  (void)base64_decode_any(text);
  return 0;
}
