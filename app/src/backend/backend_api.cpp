#include "backend/backend_api.h"

#include <array>
#include <utility>

#include "engine/core_api.h"
#include "strict_json.h"

namespace rvpn {
namespace {

// The platform name the back end knows this client's builds by.
constexpr std::string_view kPlatformHeaderValue = "linux";

constexpr std::pair<long, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view http_reason_phrase(long status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return phrase;
  }
  return {};
}

std::string http_status_text(long status) {
  const std::string_view phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

Result<nlohmann::json> read_network_json(std::string_view text) {
  return parse_json_tree(text, kMaxNetworkJsonDepth, kMaxNetworkJsonValues);
}

nlohmann::json parse_network_json(std::string_view text) {
  Result<nlohmann::json> value = read_network_json(text);
  if (!value) return nullptr;
  return std::move(value).value();
}

bool is_safe_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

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
