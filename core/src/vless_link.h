// The server-link grammar of subscriptions: one VLESS link per line becomes one `Server`, and every
// server gets a key that is unique in its list and never one of the fixed outbound tags of the
// proxy-core configuration. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records.h"
#include "result.h"

namespace rvpn {

// One trimmed link. Gives the server with an empty `key`, or the (Russian, internal) reason the line
// was refused. The checks run in a fixed order; the first failing one gives its text.
Result<Server> parse_vless_link(std::string_view line);

// The base of a server's key: every character that is neither a letter nor a number becomes "-",
// "-" is trimmed at both ends, the rest lower-cased; "server" when nothing is left.
std::string server_key_base(std::string_view name);

// Every line of `text` that parses, in order, each with a unique key ("germany", "germany-2", ...).
// Lines end at "\n" (a "\r" before it is dropped) and are trimmed; lines that do not parse are skipped.
// Bytes that are not UTF-8 are read as U+FFFD, one for each maximal bad sequence.
std::vector<Server> parse_server_links(std::string_view text);

}  // namespace rvpn
