// The reader of the core's /connections reply, polled every second while connected. It checks the
// whole body as JSON (grammar, escapes, UTF-8) in one pass without building a document and keeps
// only the keys the traffic monitor reads, so a reply with thousands of open connections costs
// little CPU. It takes the body piece by piece as it arrives and hands each connection on as soon as
// it has been read, so memory follows what the taker keeps, not the size of the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The byte totals of a reply.
struct ConnectionsTotals {
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
};

// Takes the elements of `connections` one by one as the reader meets them: what is kept of a reply,
// and so its memory, is the taker's choice.
class ConnectionsSink {
 public:
  // A value of `connections` begins, and the elements given before no longer count (where a key
  // repeats, its last value counts). Every reading begins with it.
  virtual void restart() = 0;
  // The next element, in array order, complete. False refuses the reply: the reading fails.
  virtual bool add(const CoreConnection& connection) = 0;

 protected:
  ~ConnectionsSink() = default;
};

// Bounds that end an invalid or endless reply: containers nested deeper than this...
inline constexpr std::size_t kMaxConnectionsDepth = 128;
// ...or one string (quotes included) or number longer than this many bytes.
inline constexpr std::size_t kMaxConnectionsToken = std::size_t{1} << 20;

// Reads one reply from pieces of any size, split anywhere, with the same result as the whole body
// read at once. Its work is linear in the body; its own memory is bounded (the nesting, one number's
// text and one element), whatever the reply: the elements go to the sink.
class ConnectionsReader {
 public:
  ConnectionsReader();
  ~ConnectionsReader();
  ConnectionsReader(ConnectionsReader&&) noexcept;
  ConnectionsReader& operator=(ConnectionsReader&&) noexcept;

  // Begins a reply whose elements go to `sink`, which must stay in place until the reading ends. The
  // reader keeps its memory from one reply to the next (the monitor reads one every second).
  void start(ConnectionsSink& sink);
  // The next piece of the body. False once the body so far begins no JSON value, breaks a bound or
  // is refused by the sink: the reading has then failed, and later pieces are refused too.
  bool feed(std::string_view piece);
  // The end of the body: true when it was one JSON value (white space around it allowed). A value of
  // another shape reads as zeros and no connections; where a key repeats, its last value counts, as
  // in a parsed document. On false the sink and the totals hold no meaningful reply.
  bool finish();
  // The totals of the reply, once finish() has given true.
  ConnectionsTotals totals() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The same reading of a whole body. None when it is not one JSON value, breaks a bound of the reader
// or is refused by the sink.
std::optional<ConnectionsTotals> read_connections(std::string_view body, ConnectionsSink& sink);

}  // namespace rvpn
