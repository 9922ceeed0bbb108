/*
 * Implements the Unicode text helpers on top of ICU. Character properties come from ICU queries
 * after an ASCII shortcut, and UTF-8 is walked with the U8_NEXT and U8_PREV macros. Trimming
 * returns a view into the input, while removal and lower-casing build new strings. valid_utf8_copy
 * hands any non-ASCII text to to_valid_utf8 from text.h.
 */
#include "unicode_text.h"

#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "text.h"

namespace rvpn {

bool is_unicode_white_space(char32_t c) {
  // ASCII fast path: the parsers call this for every byte of a subscription.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string_view trim_unicode_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    // U8_NEXT sets c negative for an ill-formed sequence, so bad bytes stop the trim just like a
    // non-space character.
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // U8_PREV never steps back past begin, so the two scans cannot cross. For "  a  ", begin ends
    // at 2 and end at 3.
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string remove_unicode_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t run = 0;  // start of the pending run of kept bytes, appended in one piece
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    bool space;
    if (p[i] < 0x80) {  // ASCII fast path: base64 bodies are all ASCII
      space = is_unicode_white_space(p[i]);
      ++i;
    } else {
      UChar32 c;
      U8_NEXT(p, i, n, c);
      space = c >= 0 && is_unicode_white_space(static_cast<char32_t>(c));
    }
    if (space) {
      // Kept bytes are appended as whole runs between spaces rather than one by one. The tail
      // after the last space is appended after the loop.
      out.append(s.substr(static_cast<std::size_t>(run), static_cast<std::size_t>(start - run)));
      run = i;
    }
  }
  out.append(s.substr(static_cast<std::size_t>(run)));
  return out;
}

bool is_ascii(std::string_view s) {
  // Eight bytes at a time: subscription bodies run to megabytes.
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, so the byte order of the loaded word
    // does not matter.
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

std::string valid_utf8_copy(std::string_view s) {
  return is_ascii(s) ? std::string(s) : to_valid_utf8(s);
}

std::string to_lower_unicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace rvpn
