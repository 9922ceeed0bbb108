// Reads the body of one HTTP/1.x request (Content-Length or chunked), bounded.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http_head.h"

namespace rvpn::fake {

// Control-API bodies are a few bytes ({"name": key}); anything larger is refused.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// `buffer` holds bytes already read past the head; they are consumed first and whatever follows the
// body stays in it. None when the body is malformed, too large, or the peer goes away. Answers
// "Expect: 100-continue" before reading.
boost::asio::awaitable<std::optional<std::string>> read_http_body(boost::asio::ip::tcp::socket& socket,
                                                                  const HttpHead& head, std::string& buffer);

}  // namespace rvpn::fake
