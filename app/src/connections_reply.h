// The reader of the core's /connections reply, polled every second while connected. It checks the
// whole body as JSON (grammar, escapes, UTF-8) in one pass without building a document and keeps
// only the keys the traffic monitor reads, so a reply with thousands of open connections costs
// little CPU.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rvpn {

// One element of `connections`, by the reading rules: byte counts that are not unsigned 64-bit
// integers count as 0, an id that is no text is "", and `direct` holds when `chains` is an array
// with an element that is exactly the text "direct".
struct CoreConnection {
  std::string id;
  std::uint64_t download = 0;
  std::uint64_t upload = 0;
  bool direct = false;
};

struct ConnectionsReply {
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  std::vector<CoreConnection> connections;
};

// None when the body is not one JSON value (white space around it allowed). A value of another
// shape reads as zeros and no connections; where a key repeats, its last value counts, as in a
// parsed document. Keys and texts of nested values are never materialised.
std::optional<ConnectionsReply> parse_connections(std::string_view body);

// The same reading into `out`, reusing the memory `out` holds from an earlier reply (the monitor
// reads one every second). False when the body is not one JSON value; `out` then holds no
// meaningful reply.
bool parse_connections_into(std::string_view body, ConnectionsReply& out);

}  // namespace rvpn
