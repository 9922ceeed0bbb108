// Normalisers of what the user types or picks (domains, program names) and small helpers of the
// server-link parser. All are pure functions of their arguments and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"

namespace rvpn {

// A domain entry of the always-proxy / always-direct lists in canonical form: the ASCII host name in
// lower case ("xn--" labels for non-ASCII ones). Accepts a pasted URL (scheme, port, path, query,
// fragment and a leading "*." are dropped). None for an entry that is no domain name.
std::optional<std::string> normalize_domain(std::string_view entry);

// The program file name of a per-application filter entry (a file name or a path), in the letter
// case it was given in. Two forms are taken: a Windows program name, ending in ".exe" in any letter
// case with a name before it; and a Linux program name, which carries no file-type extension (see
// normalize.cpp). None for anything else, such as "notes.txt", ".exe" or a path ending in a slash.
std::optional<std::string> normalize_app_name(std::string_view entry);

// True when the name, lower-cased with full Unicode case mapping, ends in ".exe".
bool has_exe_extension(std::string_view name);

// True when the name, upper-cased with full Unicode case mapping, contains "LTE" anywhere.
bool is_lte_server_name(std::string_view name);

// True for a subscription entry that carries no usable server address.
bool is_placeholder_server(const Server& server);

// Each character moved down by the distance between REGIONAL INDICATOR SYMBOL LETTER A and 'A', so a
// flag's two symbols become its country code; a result that is no Unicode scalar value becomes '?'.
std::string flag_to_country(const std::vector<char32_t>& chars);

// The Unicode characters of a UTF-8 text, in order; ill-formed bytes decode as U+FFFD.
std::vector<char32_t> chars_of_str(std::string_view text);
// The UTF-8 text of a list of characters; a value that is no Unicode scalar value becomes U+FFFD.
std::string string_from_chars(const std::vector<char32_t>& chars);

// The `network` value of a server imported from an XHTTP link.
std::string xhttp_network();

}  // namespace rvpn
