// Strict base64 decoding (RFC 4648) in the standard and URL-safe alphabets, with padding required or
// refused. Strict means: every character belongs to the alphabet, padding is canonical ("=" only at
// the end, exactly as many as the length needs), and the unused bits of the last character are zero,
// so every byte string has exactly one accepted encoding per variant. Pure; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rvpn {

enum class Base64Alphabet { standard, url_safe };  // "+/" or "-_" for values 62 and 63
enum class Base64Padding { required, forbidden };

// The decoded bytes, or none when `text` is not a canonical encoding in that variant. The empty text
// decodes to no bytes in every variant.
std::optional<std::string> base64_decode_strict(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding);

// Tries standard padded, standard unpadded, URL-safe padded and URL-safe unpadded, in that order,
// and gives the first decoding that succeeds.
std::optional<std::string> base64_decode_any(std::string_view text);

}  // namespace rvpn
