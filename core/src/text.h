// Small text helpers shared by both programs: UTF-8 repair, base64, hexadecimal, percent-encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace rvpn {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Length of the well-formed UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when it is
// ill-formed: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut off.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// Appends code point `c` as UTF-8; a surrogate or a value above U+10FFFF is appended as U+FFFD.
void append_utf8(std::string& out, char32_t c);
// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal bad subpart), so the
// result can be printed as JSON. Valid input comes back unchanged.
std::string to_valid_utf8(std::string_view s);
// The one way texts enter JSON that is printed for the page, a peer or a file: repaired by
// to_valid_utf8, so that printing can never throw on a byte sequence that is not UTF-8.
nlohmann::json json_text(std::string_view s);
nlohmann::json json_text_list(const std::vector<std::string>& list);

// The character that a JSON escape of `e` (a backslash, then `e`) stands for when `e` is one of
// the quote, the backslash, the slash, b, f, n, r or t; 0 for anything else, the "u" of a
// four-digit escape included.
constexpr char json_escaped_char(char e) {
  switch (e) {
    case '"':
    case '\\':
    case '/':
      return e;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// Standard base64 (RFC 4648, "+" and "/", "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);
// Lower-case hexadecimal digits, two per byte.
std::string hex_encode(std::string_view bytes);

// Percent-encodes every byte outside the URL-unreserved set (A-Z a-z 0-9 - . _ ~), upper-case hex.
std::string percent_encode(std::string_view bytes);
// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace rvpn
