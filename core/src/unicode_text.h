// Unicode-aware text helpers of the subscription and link parsers: White_Space trimming and removal,
// full lower-casing and the letter-or-number test. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace rvpn {

// True for a code point with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// True for a letter (the Alphabetic property) or a numeric character (Nd, Nl, No).
bool is_unicode_alphanumeric(char32_t c);

// `s` without leading and trailing White_Space characters. Ill-formed bytes count as non-space.
std::string_view trim_unicode_space(std::string_view s);
// `s` with every White_Space character removed; other bytes, ill-formed ones included, stay.
std::string remove_unicode_space(std::string_view s);
// True when every byte is below 0x80.
bool is_ascii(std::string_view s);
// `s` as valid UTF-8: unchanged when it is, else with U+FFFD for each maximal bad subpart. Pure ASCII,
// the usual case for subscription text, is copied without a closer look.
std::string valid_utf8_copy(std::string_view s);

// Full Unicode lower-casing (root locale) of a UTF-8 text; ill-formed bytes become U+FFFD.
std::string to_lower_unicode(std::string_view s);

}  // namespace rvpn
