/*
 * Decodes base64 through two 256-entry tables, one per alphabet, that map each byte to its 6-bit
 * value or to -1. Whole groups of four characters take a fast path, and the last two or three
 * characters go through a bit accumulator. base64_decode_any only retries base64_decode_strict
 * over the four variants.
 */
#include "base64.h"

#include <array>
#include <cstdint>

#include "large_buffer.h"

namespace rvpn {
namespace {

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(char c62, char c63) {
  Table t{};
  // Every byte starts at -1, so any character outside the alphabet, "=" included, reads as
  // negative.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t[static_cast<unsigned char>('A' + i)] = static_cast<std::int8_t>(i);
    t[static_cast<unsigned char>('a' + i)] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t[static_cast<unsigned char>('0' + i)] = static_cast<std::int8_t>(52 + i);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}

constexpr Table kStandard = make_table('+', '/');
constexpr Table kUrlSafe = make_table('-', '_');

}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
  const Table& table = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
  std::size_t data_len = text.size();
  // Only in required mode must the length be a multiple of four, and at most two trailing "=" are
  // cut. A third "=" stays in the data and fails the table lookup.
  if (padding == Base64Padding::required) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pads = 0;
    while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pads;
    }
  }
  // A last group of one character cannot encode a byte.
  if (data_len % 4 == 1) return std::nullopt;

  const std::size_t full = data_len / 4;
  const std::size_t rest = data_len % 4;  // 0, 2 or 3
  // Each leftover character after the whole groups adds 6 bits. For example, six characters give
  // full 1 and rest 2, so the size is 3 + 1 = 4 bytes.
  const std::size_t size = full * 3 + (rest == 0 ? 0 : rest - 1);
  std::string out;
  out.reserve(size);
  hint_large_pages(out);
  out.resize(size);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Whole groups of four characters: three bytes each. A negative table entry (outside the alphabet,
  // "=" included) makes the OR of the four values negative.
  for (std::size_t g = 0; g < full; ++g) {
    const std::int8_t a = table[in[4 * g]], b = table[in[4 * g + 1]], c = table[in[4 * g + 2]],
                      d = table[in[4 * g + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v =
        (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    out[3 * g] = static_cast<char>(v >> 16);
    out[3 * g + 1] = static_cast<char>((v >> 8) & 0xFF);
    out[3 * g + 2] = static_cast<char>(v & 0xFF);
  }
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t at = full * 3;
  for (std::size_t i = full * 4; i < data_len; ++i) {
    const std::int8_t v = table[in[i]];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = static_cast<char>((acc >> bits) & 0xFF);
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left below the last byte must be zero. In "QQ" the values 16 and 16 give acc 1040;
  // one byte goes out and the 4 bits left are 0, so it is accepted. "QR" gives 1041 and leaves 1,
  // so it is refused.
  if (acc != 0) return std::nullopt;  // non-zero unused bits
  return out;
}

std::optional<std::string> base64_decode_any(std::string_view text) {
  for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
    for (auto padding : {Base64Padding::required, Base64Padding::forbidden}) {
      if (auto out = base64_decode_strict(text, alphabet, padding)) return out;
    }
  }
  return std::nullopt;
}

}  // namespace rvpn
