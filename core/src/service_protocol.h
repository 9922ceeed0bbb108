// The service protocol: what the client and the service exchange on the service socket. One request
// line from the client, one reply line from the service, one exchange per connection. A line is one
// compact JSON object in UTF-8 followed by "\n"; characters above U+007F travel unescaped.
//
// Both programs compile this module; neither links anything else of the other. Everything here is
// pure (no I/O of its own) and thread-safe, except `read_protocol_line`, which reads from the stream
// it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "result.h"
#include "rule_sets.h"

namespace rvpn {

// Where the service listens (a Unix stream socket; only root can create it). The client checks that
// the socket's peer runs as root before it sends anything.
inline constexpr std::string_view kServiceSocketPath = "/run/rorevoru-service.sock";

// Largest request line the service reads, its newline included. A longer one closes the connection
// without a reply.
inline constexpr std::size_t kMaxRequestLineBytes = 32u << 20;
// Size of the buffer through which either side reads a line.
inline constexpr std::size_t kLineReadBuffer = 8192;
// The error text of a line that is not UTF-8 (the client reports it after "служба: ").
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// The [tag, base64] pairs of a start request, in order. Every text lives in one buffer, so a list of
// many tiny pairs (a request line may hold millions) costs about what its JSON text does instead of
// two strings per pair. Together the texts may hold up to 4 GiB.
class RuleSetPayloads {
 public:
  // One pair, borrowed from the list; converts to a RuleSetPayload that owns copies of both texts.
  struct Pair {
    std::string_view tag;
    std::string_view base64;
    operator RuleSetPayload() const { return {std::string(tag), std::string(base64)}; }  // NOLINT
    bool operator==(const Pair&) const = default;
  };

  class Iterator {
   public:
    using value_type = Pair;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Pair operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& o) const { return index_ == o.index_; }

   private:
    friend class RuleSetPayloads;
    Iterator(const RuleSetPayloads* list, std::size_t index) : list_(list), index_(index) {}
    const RuleSetPayloads* list_ = nullptr;
    std::size_t index_ = 0;
  };

  RuleSetPayloads() = default;
  RuleSetPayloads(std::initializer_list<RuleSetPayload> pairs);
  RuleSetPayloads(const std::vector<RuleSetPayload>& pairs);  // NOLINT: implicit by design

  // Room for `pairs` pairs whose texts take `text_bytes` together.
  void reserve(std::size_t pairs, std::size_t text_bytes);
  // Throws std::length_error when the texts would pass 4 GiB.
  void push_back(std::string_view tag, std::string_view base64);
  void push_back(const RuleSetPayload& pair) { push_back(pair.tag, pair.base64); }

  std::size_t size() const { return ends_.size() / 2; }
  bool empty() const { return ends_.empty(); }
  Pair operator[](std::size_t i) const;
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }
  // Same pairs in the same order (same texts and the same boundaries between them).
  bool operator==(const RuleSetPayloads&) const = default;

 private:
  std::string text_;                 // every tag and base64 text, back to back
  std::vector<std::uint32_t> ends_;  // where each of them ends in text_: tag, base64, tag, ...
};

// A request, tagged by "cmd".
struct Request {
  // Install the rule sets and this configuration, then (re)start the core.
  struct Start {
    std::string config;         // the proxy-core configuration as compact JSON text
    RuleSetPayloads rule_sets;  // [tag, standard base64 of the file] pairs, in order
    bool keep_alive = false;    // restart the core automatically after it exits
    bool operator==(const Start&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Log {
    bool operator==(const Log&) const = default;
  };

  std::variant<Start, Stop, Status, Log> cmd;
  bool operator==(const Request&) const = default;
};

// The reply; always written with all five keys in this order.
struct Response {
  bool ok = false;
  bool running = false;
  std::string error;  // Russian failure text, empty when there is none
  std::uint32_t restarts = 0;
  std::string log;  // tail of the core's log, empty unless the reply carries it
  bool operator==(const Response&) const = default;
};

// The request as the client writes it: {"cmd":"start","config":...,"rule_sets":[[tag,data],...],
// "keep_alive":bool} or {"cmd":"stop"} / {"cmd":"status"} / {"cmd":"log"}, then "\n". Texts that are
// not UTF-8 are repaired (U+FFFD) rather than refused.
std::string encode_request(const Request& request);

// The service's reader of one request line (its newline, if any, included; the caller has already
// checked the length and UTF-8). One JSON object with white space around it and nothing else;
// "cmd" exactly once, anywhere among the keys, one of "start", "stop", "status", "log" exactly;
// for "start", "config" (string), "rule_sets" (array of [string, string]) and "keep_alive" (boolean)
// each exactly once; every other key, and beside stop/status/log every key but "cmd", is skipped
// without being built. A syntax fault anywhere in the line is reported before any fault of a field.
// Memory: besides the line, about twice the request's own texts at most (one text being read, the
// texts kept; the rule-set list is allocated once, at its final size). The error is the reader's description
// of the fault with its line and column; the service puts "команда: " before it.
Result<Request> parse_request(std::string_view line);

// {"ok":...,"running":...,"error":"...","restarts":N,"log":"..."} then "\n".
std::string encode_response(const Response& response);

// The client's reader of one reply line: `ok` and `running` required (a missing `ok` is reported
// first), `error` and `log` default to "" and `restarts` to 0; other keys are skipped; a key given
// twice is an error; null is no value of any field. The same five values are also read from an array
// in field order with the first two required. The error is the JSON reader's message.
Result<Response> parse_response(std::string_view line);

// Collects one line from a byte stream: the bytes up to and including the first "\n", or everything
// up to the end of the stream. Bytes after the newline are never taken.
class LineAssembler {
 public:
  explicit LineAssembler(std::size_t max_bytes = kMaxRequestLineBytes) : max_(max_bytes) {}

  // Takes bytes of `chunk` up to and including the first newline and returns how many it took.
  // Once the line is longer than the limit, `too_long` holds and nothing more is taken.
  std::size_t feed(std::string_view chunk);
  // The stream ended: the line is whatever was gathered.
  void finish() { done_ = true; }

  bool done() const { return done_; }
  bool too_long() const { return too_long_; }
  std::size_t size() const { return line_.size(); }
  const std::string& line() const { return line_; }
  std::string take() { return std::move(line_); }

 private:
  std::size_t max_;
  std::string line_;
  bool done_ = false;
  bool too_long_ = false;
};

// True when the line is well-formed UTF-8 (the check made before any parsing).
bool line_is_utf8(std::string_view line);

enum class LineError { none, io, too_long, not_utf8 };

struct LineRead {
  std::string line;  // the line, newline included when one came
  LineError error = LineError::none;
  boost::system::error_code io;  // the read error, for LineError::io
};

// The outcome of a read whose assembler is done or past its limit: the line, or too_long, or
// not_utf8 (with no line).
LineRead finish_line_read(LineAssembler& assembler);

// Reads one line from `stream` (an Asio stream socket or the like) through a kLineReadBuffer-byte
// buffer, with the checks both sides make: a read error, a line over `max_bytes` and bytes that are
// not UTF-8 each end the read with their error. Extra bytes after the newline are dropped.
template <typename Stream>
boost::asio::awaitable<LineRead> read_protocol_line(Stream& stream,
                                                    std::size_t max_bytes = kMaxRequestLineBytes) {
  LineAssembler assembler(max_bytes);
  std::array<char, kLineReadBuffer> buf;
  while (!assembler.done() && !assembler.too_long()) {
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(
        boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    assembler.feed(std::string_view(buf.data(), n));
    if (ec == boost::asio::error::eof) {
      assembler.finish();
    } else if (ec) {
      LineRead failed;
      failed.error = LineError::io;
      failed.io = ec;
      co_return failed;
    }
  }
  co_return finish_line_read(assembler);
}

}  // namespace rvpn
