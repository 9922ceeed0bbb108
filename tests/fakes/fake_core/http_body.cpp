/*
 * Reads one HTTP/1.x request body, either chunked or Content-Length framed, capped at
 * kMaxBodyBytes. read_http_body answers Expect: 100-continue and then picks the framing; the
 * chunked path uses read_line and fill. Every step consumes from the front of the caller's shared
 * `buffer`, and any bytes past the body stay there.
 */
#include "http_body.h"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "listener.h"

namespace rvpn::fake {

namespace asio = boost::asio;

namespace {

// Makes `buffer` hold at least `n` bytes.
asio::awaitable<bool> fill(asio::ip::tcp::socket& socket, std::string& buffer, std::size_t n) {
  // Only the shortfall is read, so no bytes past `n` are taken from the socket.
  if (buffer.size() >= n) co_return true;
  auto [ec, got] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                             asio::transfer_exactly(n - buffer.size()), kTuple);
  co_return !ec;
}

// Reads one CRLF-ended line (without the CRLF) of at most 1 KiB.
asio::awaitable<std::optional<std::string>> read_line(asio::ip::tcp::socket& socket, std::string& buffer) {
  // A line with no CRLF within 1024 more bytes fails, and any bytes read past the CRLF stay in
  // `buffer`.
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, buffer.size() + 1024),
                                                 "\r\n", kTuple);
  if (ec) co_return std::nullopt;
  std::string line = buffer.substr(0, n - 2);
  buffer.erase(0, n);
  co_return line;
}

std::optional<std::size_t> parse_size(const std::string& text, int base) {
  // At most 8 digits keeps the value under 2^32, so the loop cannot overflow.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    int d = (c >= '0' && c <= '9')                 ? c - '0'
            : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
    if (d < 0) return std::nullopt;
    value = value * base + static_cast<std::size_t>(d);
  }
  return value;
}

asio::awaitable<std::optional<std::string>> read_chunked(asio::ip::tcp::socket& socket, std::string& buffer) {
  std::string body;
  for (;;) {
    auto line = co_await read_line(socket, buffer);
    if (!line) co_return std::nullopt;
    // Extensions after ';' are dropped, so "1a;x=y" gives 26.
    auto size = parse_size(line->substr(0, line->find(';')), 16);
    // The running total is checked before any chunk data is read.
    if (!size || body.size() + *size > kMaxBodyBytes) co_return std::nullopt;
    if (*size == 0) break;
    // For example, size 5 with "hello\r\n" buffered appends "hello" and erases 7 bytes.
    if (!co_await fill(socket, buffer, *size + 2) || buffer.compare(*size, 2, "\r\n") != 0)
      co_return std::nullopt;
    body.append(buffer, 0, *size);
    buffer.erase(0, *size + 2);
  }
  for (;;) {  // trailer fields, up to the blank line
    auto line = co_await read_line(socket, buffer);
    if (!line) co_return std::nullopt;
    if (line->empty()) co_return body;
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> read_http_body(asio::ip::tcp::socket& socket,
                                                           const HttpHead& head, std::string& buffer) {
  const std::string* expect = head.header("expect");
  // Only these two spellings are answered, and the answer goes out before any body byte is read.
  if (expect != nullptr && (*expect == "100-continue" || *expect == "100-Continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
    if (ec) co_return std::nullopt;
  }
  const std::string* te = head.header("transfer-encoding");
  const std::string* length = head.header("content-length");
  if (te != nullptr) {
    // Anything but exactly "chunked" is refused, and so is chunked sent together with
    // Content-Length.
    if (*te != "chunked" || length != nullptr) co_return std::nullopt;
    co_return co_await read_chunked(socket, buffer);
  }
  // With neither header there is no body, and nothing is read.
  if (length == nullptr) co_return std::string();
  auto size = parse_size(*length, 10);
  if (!size || *size > kMaxBodyBytes || !co_await fill(socket, buffer, *size)) co_return std::nullopt;
  std::string body = buffer.substr(0, *size);
  buffer.erase(0, *size);
  co_return body;
}

}  // namespace rvpn::fake
