// The reader of the core's /connections reply, polled every second while connected. It checks the
// whole body as JSON (grammar, escapes, UTF-8) in one pass without building a document and keeps
// only the keys the traffic monitor reads, so a reply with thousands of open connections costs
// little CPU. It takes the body piece by piece as it arrives, so memory follows the connections kept,
// not the size of the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Bounds that end an invalid or endless reply: containers nested deeper than this...
inline constexpr std::size_t kMaxConnectionsDepth = 128;
// ...or one string (quotes included) or number longer than this many bytes.
inline constexpr std::size_t kMaxConnectionsToken = std::size_t{1} << 20;

// Reads one reply from pieces of any size, split anywhere, with the same result as the whole body
// read at once. Its work is linear in the body; its own memory is bounded (the nesting and one
// number's text), besides the reply it fills.
class ConnectionsReader {
 public:
  ConnectionsReader();
  ~ConnectionsReader();
  ConnectionsReader(ConnectionsReader&&) noexcept;
  ConnectionsReader& operator=(ConnectionsReader&&) noexcept;

  // Begins a reply into `out`, reusing the memory `out` holds from an earlier reply (the monitor
  // reads one every second). `out` must stay in place until the reading ends.
  void start(ConnectionsReply& out);
  // The next piece of the body. False once the body so far begins no JSON value, or breaks a bound:
  // the reading has then failed, and later pieces are refused too.
  bool feed(std::string_view piece);
  // The end of the body: true when it was one JSON value (white space around it allowed). A value of
  // another shape reads as zeros and no connections; where a key repeats, its last value counts, as
  // in a parsed document. On false `out` holds no meaningful reply.
  bool finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// None when the body is not one JSON value or breaks a bound of the reader.
std::optional<ConnectionsReply> parse_connections(std::string_view body);

// The same reading of a whole body into `out`, reusing its memory. False when the body is not one
// JSON value or breaks a bound; `out` then holds no meaningful reply.
bool parse_connections_into(std::string_view body, ConnectionsReply& out);

}  // namespace rvpn
