#include "backend/backend_api.h"

#include <string_view>
#include <utility>

#include "net/http_text.h"
#include "net/network_json.h"

namespace rvpn {
namespace {

// The platform name the back end knows this client's builds by.
constexpr std::string_view kPlatformHeaderValue = "linux";

}  // namespace

boost::asio::awaitable<Result<nlohmann::json>> api_request(HttpClient& http, std::string origin,
                                                           ApiRequest request) {
  HttpRequest req;
  req.method = std::move(request.method);
  req.url = std::move(origin) + request.path;
  req.max_body = kMaxApiAnswerBytes;
  req.follow_redirects = false;  // the token must never travel to another host
  req.headers.push_back({"x-app-platform", std::string(kPlatformHeaderValue)});
  if (!request.token.empty()) {
    // A token with a line break would add headers of its own making; it is never sent.
    if (!is_safe_header_value(request.token)) {
      co_return make_error(network_error_text(
          HttpError{HttpErrorKind::other, "the account token holds a control character", std::nullopt}));
    }
    req.headers.push_back({"x-app-token", std::move(request.token), true});
  }
  if (request.body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.body.reset();
  }

  auto sending = http.send(std::move(req));
  HttpResult sent = co_await std::move(sending);
  long status = 0;
  nlohmann::json value;  // null
  if (sent.ok()) {
    status = sent.value().status;
    value = parse_network_json(sent.value().body);
  } else if (sent.error().head) {
    // The head arrived and then the body failed: the status still decides, the value is null.
    status = sent.error().head->status;
  } else {
    co_return make_error(network_error_text(sent.error()));
  }

  if (status == 401) co_return make_error("unauthorized");
  if (status < 200 || status > 299) {
    if (value.is_object()) {
      auto it = value.find("error");
      if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        co_return make_error(it->get<std::string>());
    }
    co_return make_error("Сервер ответил " + http_status_text(status) + ".");
  }
  co_return value;
}

}  // namespace rvpn
