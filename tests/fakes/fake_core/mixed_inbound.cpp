/*
 * Accepts TCP clients on one listener and serves each in its own coroutine, telling SOCKS5 from
 * HTTP by the first byte. Both paths parse the request into a host and port and dial it through
 * connect(), which races name resolution and connecting against a timeout. They then send the
 * protocol's reply and hand both sockets to relay(). relay() first writes any bytes already read
 * past the request to the target, then runs one pump() per direction side by side, counting bytes
 * into CoreState under one connection record. listen() must succeed before start(), which spawns
 * the accept loop.
 */
#include "mixed_inbound.h"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http_head.h"
#include "listener.h"

namespace rvpn::fake {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Covers resolution and connecting together, because connect() races both against a single timer.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Reads only the bytes still missing, so afterwards the buffer holds exactly n bytes and nothing
// of what follows. Later bytes belong to the next protocol step or to the relayed stream. Returns
// true at once if n bytes are already there, and false on any read error or EOF.
asio::awaitable<bool> fill(tcp::socket& socket, std::string& buffer, std::size_t n) {
  if (buffer.size() >= n) co_return true;
  auto [ec, got] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                             asio::transfer_exactly(n - buffer.size()), kTuple);
  co_return !ec;
}

// `data` must outlive the write: callers pass named values (g++ 12 mishandles some temporaries
// passed by value into coroutines).
asio::awaitable<void> send(tcp::socket& socket, const std::string& data) {
  co_await asio::async_write(socket, asio::buffer(data), kTuple);
}

// "host:port" or "[v6]:port" into its parts; port 1-65535.
std::optional<std::pair<std::string, std::uint16_t>> split_authority(std::string_view authority) {
  // Uses the last colon, so "[::1]:8080" splits at the colon before 8080. A leading colon leaves
  // no host and is rejected.
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = authority.substr(0, colon), port_text = authority.substr(colon + 1);
  // Brackets are stripped from the host: "[::1]" becomes "::1". "[]" is rejected because it is
  // shorter than 3 characters.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  // Allowing at most five digits keeps the sum below 100000, so the loop cannot overflow. The
  // range check below then rejects values such as 0 or 70000.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

// Port 80 is kept when the absolute URL names no port.
struct ForwardTarget {
  std::string host;
  std::uint16_t port = 80;
  std::string origin_form;  // path and query
};

std::optional<ForwardTarget> parse_absolute(std::string_view target) {
  constexpr std::string_view scheme = "http://";
  if (target.substr(0, scheme.size()) != scheme) return std::nullopt;
  target.remove_prefix(scheme.size());
  // The authority ends at the first '/' or '?', so a query without a path still splits correctly.
  auto slash = target.find_first_of("/?");
  std::string_view authority = target.substr(0, slash);
  ForwardTarget out;
  out.origin_form = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
  if (out.origin_form.front() == '?') out.origin_form.insert(0, "/");
  std::string_view host = authority;
  std::string_view port_part;
  // For a bracketed IPv6 host, whatever follows ']' is the port part. This may be empty, or it may
  // be text that fails the check below.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port_part = host.substr(close + 1);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // The port part keeps its colon, for example ":8080", so that split_authority can parse it
    // below.
    port_part = host.substr(colon);
    host = host.substr(0, colon);
  }
  out.host = std::string(host);
  if (!port_part.empty()) {
    // The "x" prefix gives split_authority a non-empty host, so its colon is never at position 0.
    // ":8080" becomes "x:8080" and yields port 8080. Text without a colon fails.
    auto parts = split_authority("x" + std::string(port_part));
    if (!parts) return std::nullopt;
    out.port = parts->second;
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

// The request head as the target is to see it: origin-form, no proxy headers, one request per connection.
std::string forward_head(const HttpHead& head, const ForwardTarget& t) {
  // Rewrites the request line to origin form, because the target server expects a path rather than
  // the full URL.
  std::string out = head.method + " " + t.origin_form + " " + head.version + "\r\n";
  // Names are matched exactly, so only headers stored in these lowercase spellings are dropped.
  for (const auto& [name, value] : head.headers) {
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
        name == "keep-alive")
      continue;
    out += name + ": " + value + "\r\n";
  }
  // Forcing "connection: close" makes the target end the connection after one response, which lets
  // relay() finish.
  return out + "connection: close\r\n\r\n";
}

}  // namespace

MixedInbound::MixedInbound(asio::io_context& io, CoreState& state, CoreLog& log)
    : io_(io), state_(state), log_(log), acceptor_(io) {}

Result<void> MixedInbound::listen(const Endpoint& ep) {
  std::string where =
      "start service: start inbound/mixed[mixed-in]: listen tcp " + ep.host + ":" + std::to_string(ep.port);
  return open_listener(acceptor_, ep, where);
}

void MixedInbound::start() {
  asio::co_spawn(io_, accept_loop(), asio::detached);
  // Calling local_endpoint() without an error code throws if the acceptor is not open, so listen()
  // must have succeeded first.
  auto ep = acceptor_.local_endpoint();
  log_.write(LogLevel::info, "inbound/mixed[mixed-in]: tcp server started at " + ep.address().to_string() +
                                 ":" + std::to_string(ep.port()));
}

asio::awaitable<void> MixedInbound::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    // Aborting or closing the acceptor ends the loop. Other accept errors are skipped and
    // accepting continues.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (!ec) asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> MixedInbound::session(Socket client) {
  std::string buffer;
  try {
    // A client that closes before sending one byte gets no reply.
    if (co_await fill(client, buffer, 1)) {
      // A first byte of 0x05 is the SOCKS5 version. Any other first byte is parsed as an HTTP
      // request head.
      if (buffer[0] == 0x05) {
        co_await socks5(client, buffer);
      } else {
        co_await http(client, buffer);
      }
    }
  } catch (const std::exception& e) {
    // Exceptions from either protocol end only this session. They are logged at debug level and
    // the client socket is still closed below.
    log_.write(LogLevel::debug, std::string("inbound/mixed[mixed-in]: ") + e.what());
  }
  boost::system::error_code ec;
  client.close(ec);
}

asio::awaitable<void> MixedInbound::socks5(Socket& client, std::string& buffer) {
  // The greeting is version, method count and then that many method bytes. The second fill waits
  // for all of the methods; with 2 methods it waits for 4 bytes in total.
  if (!co_await fill(client, buffer, 2) ||
      !co_await fill(client, buffer, 2 + static_cast<unsigned char>(buffer[1])))
    co_return;
  // Looks for method 0 ("no authentication") only among the listed methods. Starting at index 2
  // skips the version byte and the count byte.
  bool no_auth = buffer.find('\0', 2) < 2u + static_cast<unsigned char>(buffer[1]);
  buffer.erase(0, 2 + static_cast<unsigned char>(buffer[1]));
  std::string choice("\x05\x00", 2);
  // 0xff tells the client that none of its methods was accepted. The session then ends after
  // sending it.
  if (!no_auth) choice[1] = '\xff';
  co_await send(client, choice);
  // The 5 bytes are version, command, reserved, address type and the first address byte. For a
  // domain name that first byte is its length.
  if (!no_auth || !co_await fill(client, buffer, 5)) co_return;
  // A SOCKS5 reply with an IPv4 address type and a zero bound address and port. Only the status
  // byte at index 1 is changed below.
  std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  if (buffer[0] != 0x05 || buffer[1] != 0x01) {
    reply[1] = 0x07;  // command not supported
    co_return co_await send(client, reply);
  }
  // Address type 1 is IPv4 (4 bytes), 4 is IPv6 (16 bytes) and 3 is a length byte followed by the
  // name.
  unsigned char atyp = static_cast<unsigned char>(buffer[3]);
  std::size_t addr_len = atyp == 1   ? 4
                         : atyp == 4 ? 16
                         : atyp == 3 ? 1 + static_cast<unsigned char>(buffer[4])
                                     : 0;
  if (addr_len == 0) {
    reply[1] = 0x08;  // address type not supported
    co_return co_await send(client, reply);
  }
  // The request is 4 header bytes, the address and a 2-byte port. A 9-character domain needs 4 +
  // 10 + 2 = 16 bytes.
  if (!co_await fill(client, buffer, 4 + addr_len + 2)) co_return;
  std::string host;
  if (atyp == 3) {
    host = buffer.substr(5, addr_len - 1);
  } else if (atyp == 1) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(buffer.begin() + 4, 4, b.begin());
    host = asio::ip::address_v4(b).to_string();
  } else {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(buffer.begin() + 4, 16, b.begin());
    host = asio::ip::address_v6(b).to_string();
  }
  // The port is stored in network byte order, high byte first.
  auto port = static_cast<std::uint16_t>(static_cast<unsigned char>(buffer[4 + addr_len]) << 8 |
                                         static_cast<unsigned char>(buffer[5 + addr_len]));
  // Only the request is dropped. Bytes the client sent after it stay in the buffer and reach the
  // target first.
  buffer.erase(0, 4 + addr_len + 2);
  auto target = co_await connect(host, port);
  if (!target) reply[1] = 0x05;  // connection refused
  co_await send(client, reply);
  if (!target) co_return;
  co_await relay(client, *target, host, port, std::move(buffer));
}

asio::awaitable<void> MixedInbound::http(Socket& client, std::string& buffer) {
  // The limit ends the read with an error once the head grows past kMaxHeadBytes without a blank
  // line. The client then gets no reply. n counts up to and including "\r\n\r\n". The buffer may
  // hold more bytes after that.
  auto [ec, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(buffer, kMaxHeadBytes),
                                                 "\r\n\r\n", kTuple);
  if (ec) co_return;
  auto head = parse_http_head(std::string_view(buffer).substr(0, n));
  // Whatever follows the head, such as early tunnel data or a request body, stays in the buffer.
  buffer.erase(0, n);
  const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string bad_gateway =
      "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (!head) co_return co_await send(client, bad);
  if (head->method == "CONNECT") {
    // For CONNECT the target is an authority like "host:443", not a URL.
    auto authority = split_authority(head->target);
    if (!authority) co_return co_await send(client, bad);
    auto target = co_await connect(authority->first, authority->second);
    if (!target) co_return co_await send(client, bad_gateway);
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await send(client, established);
    co_return co_await relay(client, *target, authority->first, authority->second, std::move(buffer));
  }
  auto forward = parse_absolute(head->target);
  if (!forward) co_return co_await send(client, bad);
  auto target = co_await connect(forward->host, forward->port);
  if (!target) co_return co_await send(client, bad_gateway);
  // The rewritten head goes out together with any body bytes already read, as the first data
  // relay() sends.
  std::string first = forward_head(*head, *forward) + buffer;
  co_await relay(client, *target, forward->host, forward->port, std::move(first));
}

asio::awaitable<std::optional<tcp::socket>> MixedInbound::connect(const std::string& host,
                                                                  std::uint16_t port) {
  // The resolver, socket and timer live in this frame. The lambda captures them by reference, and
  // it is awaited before they go out of scope.
  tcp::resolver resolver(io_);
  tcp::socket socket(io_);
  asio::steady_timer timer(io_, kConnectTimeout);
  auto attempt = [&]() -> asio::awaitable<bool> {
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    if (rec) co_return false;
    auto [cec, ep] = co_await asio::async_connect(socket, results, kTuple);
    co_return !cec;
  };
  // The || operator finishes when either side finishes and cancels the other. Index 0 of the
  // result means the attempt won; index 1 means the timer fired first.
  auto outcome = co_await (attempt() || timer.async_wait(kTuple));
  // Both a timeout and a failed attempt fall through to the error log, and both yield nullopt.
  if (outcome.index() == 0 && std::get<0>(outcome)) co_return std::move(socket);
  log_.write(LogLevel::error,
             "outbound/direct[direct]: dial tcp " + host + ":" + std::to_string(port) + ": failed");
  co_return std::nullopt;
}

asio::awaitable<void> MixedInbound::relay(Socket& client, Socket& target, const std::string& host,
                                          std::uint16_t port, std::string first) {
  // The record is shared by both pumps, so one entry gathers the totals for both directions.
  auto record = state_.open_connection(host, port);
  if (!first.empty()) {
    // Bytes read ahead are counted as upload before they are written, the same as in pump().
    state_.add_upload(*record, first.size());
    co_await asio::async_write(target, asio::buffer(first), kTuple);
  }
  // The && operator waits for both directions to end. Each pump shuts down the sending side of its
  // destination, so one side's EOF reaches the other peer and lets that direction end too.
  co_await (pump(client, target, record, true) && pump(target, client, record, false));
  // Closing the record only after both pumps end means no byte count arrives for a closed
  // connection.
  state_.close_connection(record);
  boost::system::error_code ec;
  target.close(ec);
}

asio::awaitable<void> MixedInbound::pump(Socket& from, Socket& to, std::shared_ptr<ConnRecord> record,
                                         bool upload) {
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(chunk), kTuple);
    // Either a read error or an end of stream ends this direction.
    if (rec || n == 0) break;
    // Counted when read, before they are passed on: a peer that already holds the bytes always
    // finds them in the totals.
    if (upload) {
      state_.add_upload(*record, n);
    } else {
      state_.add_download(*record, n);
    }
    auto [wec, m] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ec;
  // Half-closes the destination, so the peer sees EOF while the opposite direction keeps running.
  to.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace rvpn::fake
