/*
 * Locates and decodes the page's embedded files, and builds the content-security policy they are
 * served with. The policy allows the given origin only for images and frames, and keeps every
 * other source to the page itself or blocks it.
 */
#include "page_assets.h"

#include <brotli/decode.h>

namespace rvpn::shell {

const PageAsset* find_asset(const std::vector<PageAsset>& assets, std::string_view path) {
  for (const auto& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::optional<std::string> brotli_decode(std::span<const unsigned char> data, std::size_t max_bytes) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = data.data();
  size_t avail_in = data.size();
  // Starting with NEEDS_MORE_OUTPUT makes the loop run at least once.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[16384];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const size_t produced = sizeof buf - avail_out;
    // The cap is checked before appending, so output beyond `max_bytes` returns nullopt.
    if (out.size() + produced > max_bytes) {
      r = BROTLI_DECODER_RESULT_ERROR;
      break;
    }
    out.append(reinterpret_cast<const char*>(buf), produced);
  }
  BrotliDecoderDestroyInstance(st);
  // Input ending before the stream does leaves NEEDS_MORE_INPUT, which also returns nullopt.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string page_csp(std::string_view origin) {
  const std::string o(origin);
  return "default-src 'self'; script-src 'self'; img-src 'self' data: " + o +
         "; style-src 'self' 'unsafe-inline'; font-src 'self'; frame-src " + o +
         "; connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace rvpn::shell
