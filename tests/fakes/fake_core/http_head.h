// A strict, bounded reader of one HTTP/1.x request head, for the control API and the mixed inbound.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rvpn::fake {

// A head larger than this is refused; the control API's requests and proxy requests are far smaller.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;

struct HttpHead {
  std::string method;
  std::string target;   // as sent; only visible ASCII (percent-encoded otherwise)
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed

  const std::string* header(std::string_view lower_name) const;
};

// `text` is the head up to and including the blank line. None when it is not a well-formed request head.
std::optional<HttpHead> parse_http_head(std::string_view text);

// Decodes %XX escapes; none when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode_strict(std::string_view s);

// Value of one query parameter (undecoded), none when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace rvpn::fake
