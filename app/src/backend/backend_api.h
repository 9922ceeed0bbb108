// The one request function of the back end's web API, and the wording of HTTP statuses that the
// back-end client shows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "result.h"

namespace rvpn {

// Largest back-end answer read; a longer one counts as unreadable (the value null).
inline constexpr std::size_t kMaxApiAnswerBytes = 4u << 20;
// JSON from the network may nest this deep; deeper answers count as not JSON.
inline constexpr int kMaxNetworkJsonDepth = 128;
// and hold at most this many values and keys, far more than any answer the client reads (a core's
// group naming every server of a subscription is the largest): a tree of tiny values costs time and
// memory per value, and the cap keeps reading any answer to milliseconds.
inline constexpr std::size_t kMaxNetworkJsonValues = 1u << 16;

struct ApiRequest {
  std::string method = "GET";          // "GET" or "POST"
  std::string path;                    // begins with "/app/api/desktop/"
  std::string token;                   // the account token; empty sends no token header
  std::optional<nlohmann::json> body;  // sent compact as application/json
};

// The standard reason phrase of an HTTP status, empty for a code without one.
std::string_view http_reason_phrase(long status);
// "502 Bad Gateway"; "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(long status);

// One JSON value from a network answer, read in time linear in the text: an error when the text is not
// exactly one JSON value with only white space around it (a UTF-8 byte-order mark allowed), nests
// deeper than kMaxNetworkJsonDepth or holds more than kMaxNetworkJsonValues values and keys.
Result<nlohmann::json> read_network_json(std::string_view text);
// The same value, null when it cannot be read.
nlohmann::json parse_network_json(std::string_view text);

// True when `value` may go out as a header value: no control byte (CR, LF, NUL and the rest).
bool is_safe_header_value(std::string_view value);

// Sends `request` to `origin` + path on `http` (no redirects followed) with the platform header and,
// when given, the token. Gives the answer's JSON (null when the body is missing, unreadable or not
// JSON) for a 2xx status, "unauthorized" for 401, the answer's own "error" text or "Сервер ответил
// {code reason}." for any other status, and the network text when no answer head arrived. Callers
// hold no lock across it; any number may run at once.
boost::asio::awaitable<Result<nlohmann::json>> api_request(HttpClient& http, std::string origin,
                                                           ApiRequest request);

}  // namespace rvpn
