// The one request function of the back end's web API.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "result.h"

namespace rvpn {

// Largest back-end answer read; a longer one counts as unreadable (the value null).
inline constexpr std::size_t kMaxApiAnswerBytes = 4u << 20;

struct ApiRequest {
  std::string method = "GET";          // "GET" or "POST"
  std::string path;                    // begins with "/app/api/desktop/"
  std::string token;                   // the account token; empty sends no token header
  std::optional<nlohmann::json> body;  // sent compact as application/json
};

// Sends `request` to `origin` + path on `http` (no redirects followed) with the platform header and,
// when given, the token. Gives the answer's JSON (null when the body is missing, unreadable or not
// JSON) for a 2xx status, "unauthorized" for 401, the answer's own "error" text or "Сервер ответил
// {code reason}." for any other status, and the network text when no answer head arrived. Callers
// hold no lock across it; any number may run at once.
boost::asio::awaitable<Result<nlohmann::json>> api_request(HttpClient& http, std::string origin,
                                                           ApiRequest request);

}  // namespace rvpn
