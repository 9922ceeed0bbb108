/*
 * Serves a small HTTP/1.1 JSON API with Boost.Asio coroutines on one io_context. accept_loop
 * spawns a session per connection, and each session repeats serve_one, which reads head and body,
 * routes the request, applies the scenario's slow and malformed replies and writes the rendered
 * answer. route checks the bearer secret, then dispatches /connections and /proxies paths; proxies
 * reads or changes selectors, and delay_reply simulates delay tests from the scenario's delays.
 * sessions_ holds weak references so stop_answering can close live connections, and hang_ makes
 * every later request wait forever. listen must succeed before start.
 */
#include "control_api.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http_body.h"
#include "listener.h"

namespace rvpn::fake {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

// Error bodies are {"message": text} with no added wait.
ApiReply message(int status, const char* text) {
  return {status, json{{"message", text}}.dump(), 0};
}

// Gives the reason phrase for the status line; unlisted codes get "Error".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

// Maps a config type to its API display name; unknown types pass through unchanged.
std::string type_name(const std::string& type) {
  if (type == "selector") return "Selector";
  if (type == "urltest") return "URLTest";
  if (type == "direct") return "Direct";
  if (type == "vless") return "VLESS";
  return type;
}

// A 204 carries no Content-Type, Content-Length or body; other replies carry an exact
// Content-Length so a keep-alive client can find the end.
std::string render(const ApiReply& reply, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (reply.status != 204) {
    out += "Content-Type: application/json; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (reply.status != 204) out += reply.body;
  return out;
}

// The secret is compared in full; a missing header, another scheme or another value is refused.
bool authorized(const HttpHead& head, const std::string& secret) {
  const std::string* auth = head.header("authorization");
  return auth != nullptr && *auth == "Bearer " + secret;
}

}  // namespace

ControlApi::ControlApi(asio::io_context& io, CoreState& state, CoreLog& log)
    : io_(io), state_(state), log_(log), acceptor_(io) {}

Result<void> ControlApi::listen() {
  const Endpoint& ep = state_.config().api;
  std::string where =
      "start service: start clash-server: listen tcp " + ep.host + ":" + std::to_string(ep.port);
  return open_listener(acceptor_, ep, where);
}

void ControlApi::start() {
  asio::co_spawn(io_, accept_loop(), asio::detached);
  log_.write(LogLevel::info, "clash-api: restful api listening at " + state_.config().api.host + ":" +
                                 std::to_string(state_.config().api.port));
}

// hang only sets a flag checked per request, so the port and connections stay open; refuse closes
// the acceptor, ending accept_loop, and every live socket, so their pending reads fail and their
// sessions end.
void ControlApi::stop_answering(ApiStopMode mode) {
  log_.write(LogLevel::info, "fake core: control API stops answering");
  if (mode == ApiStopMode::hang) {
    hang_ = true;
    return;
  }
  boost::system::error_code ec;
  acceptor_.close(ec);
  for (auto& weak : sessions_)
    if (auto s = weak.lock()) s->close(ec);
  sessions_.clear();
}

asio::awaitable<void> ControlApi::accept_loop() {
  for (;;) {
    // kTuple returns the error alongside the socket instead of throwing.
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    // After the acceptor is closed the loop ends; other accept errors are skipped and accepting
    // continues.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) continue;
    auto shared = std::make_shared<Socket>(std::move(socket));
    // Expired entries are pruned on each accept so finished sessions do not pile up in the list.
    sessions_.remove_if([](const std::weak_ptr<Socket>& w) { return w.expired(); });
    sessions_.push_back(shared);
    asio::co_spawn(io_, session(shared), asio::detached);
  }
}

asio::awaitable<void> ControlApi::session(std::shared_ptr<Socket> socket) {
  std::string buffer;
  try {
    // The coroutine's shared_ptr keeps the socket alive while sessions_ holds only a weak one that
    // stop_answering can lock and close.
    while (co_await serve_one(*socket, buffer)) {
    }
  } catch (const std::exception&) {
    // A peer that went away or a socket closed by stop_answering ends the session.
  }
  boost::system::error_code ec;
  socket->close(ec);
}

asio::awaitable<bool> ControlApi::serve_one(Socket& socket, std::string& buffer) {
  // The buffer is capped at kMaxHeadBytes, and a longer head yields not_found; bytes read past the
  // head stay in the buffer for the body or the next request.
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxHeadBytes),
                                                 "\r\n\r\n", kTuple);
  if (ec == asio::error::not_found) {
    std::string out = render(message(400, "Request head too large"), true);
    co_await asio::async_write(socket, asio::buffer(out), kTuple);
    co_return false;
  }
  if (ec) co_return false;
  // n counts up to and including the blank line, so the erase leaves only the bytes after the
  // head.
  auto head = parse_http_head(std::string_view(buffer).substr(0, n));
  buffer.erase(0, n);
  if (!head) {
    std::string out = render(message(400, "Bad Request"), true);
    co_await asio::async_write(socket, asio::buffer(out), kTuple);
    co_return false;
  }
  // An empty result means the body could not be read as declared; the request is then answered 400
  // and the connection closed.
  auto body = co_await read_http_body(socket, *head, buffer);
  // HTTP/1.0, or a Connection header whose value is exactly "close", ends the connection after
  // this reply.
  bool close =
      head->version == "HTTP/1.0" || (head->header("connection") && *head->header("connection") == "close");
  // Checked after the request is fully read, so a hanging API still takes requests; the timer set
  // to the largest time point keeps the coroutine suspended and nothing is written.
  if (hang_) {
    asio::steady_timer forever(io_, asio::steady_timer::time_point::max());
    co_await forever.async_wait(kTuple);
    co_return false;
  }
  ApiReply reply = body ? route(*head, *body) : message(400, "Body invalid");
  std::string path = head->target.substr(0, head->target.find('?'));
  const Scenario& sc = state_.scenario();
  // Adds the scenario's slowness to the reply's own wait; e.g. a delay reply of 100 ms on a slow
  // path with slow_ms 2000 waits 2100 ms.
  int wait_ms = reply.wait_ms + (sc.slow_ms > 0 && sc.slow_paths.matches(path) ? sc.slow_ms : 0);
  if (wait_ms > 0) {
    asio::steady_timer timer(io_, std::chrono::milliseconds(wait_ms));
    co_await timer.async_wait(kTuple);
  }
  // The replacement is truncated JSON with status 200; 401 replies are kept so authentication
  // failures still show as such.
  if (sc.malformed && sc.malformed->matches(path) && reply.status != 401)
    reply = {200, "{\"downloadTotal\": 1, \"conn", 0};
  std::string out = render(reply, close || !body);
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
  // The session continues only if the write succeeded, no close was asked for and the body was
  // valid.
  co_return !wec && !close && body.has_value();
}

// The secret is checked first, so an unknown path without it gets 401 rather than 404; the query
// is the text after the first '?', empty when there is none.
ApiReply ControlApi::route(const HttpHead& head, const std::string& body) {
  if (!authorized(head, state_.config().secret)) return message(401, "Unauthorized");
  std::string_view target = head.target;
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  if (path == "/connections") {
    if (head.method != "GET") return message(405, "Method Not Allowed");
    return {200, state_.connections_json().dump(), 0};
  }
  constexpr std::string_view prefix = "/proxies/";
  if (path.substr(0, prefix.size()) == prefix) return proxies(head, path.substr(prefix.size()), query, body);
  return message(404, "Resource not found");
}

ApiReply ControlApi::proxies(const HttpHead& head, std::string_view rest, std::string_view query,
                             const std::string& body) {
  constexpr std::string_view delay_suffix = "/delay";
  // The strict comparison keeps a bare "/delay" from counting as a delay request; e.g. rest
  // "proxy/delay" gives name "proxy" with delay set, while any remaining '/' gives 404.
  bool delay =
      rest.size() > delay_suffix.size() && rest.substr(rest.size() - delay_suffix.size()) == delay_suffix;
  if (delay) rest.remove_suffix(delay_suffix.size());
  if (rest.find('/') != std::string_view::npos) return message(404, "Resource not found");
  // The name is percent-decoded strictly, e.g. "my%20group" becomes "my group"; a bad escape
  // answers 400.
  auto name = percent_decode_strict(rest);
  if (!name) return message(400, "Bad Request");
  const Outbound* outbound = state_.config().outbound(*name);
  if (outbound == nullptr) return message(404, "Resource not found");
  if (delay) {
    if (head.method != "GET") return message(405, "Method Not Allowed");
    return delay_reply(*name, query);
  }
  if (head.method == "PUT") {
    // Parses without exceptions; invalid JSON comes back discarded and is answered 400.
    json req = json::parse(body, nullptr, false);
    if (req.is_discarded() || !req.is_object() || !req.contains("name") || !req["name"].is_string())
      return message(400, "Body invalid");
    if (outbound->type != "selector") return message(400, "Must be a Selector");
    // A false result means the selector did not accept that member, and the selection is left
    // unchanged.
    if (!state_.select(*name, req["name"].get<std::string>()))
      return message(400, "Selector update error: not found");
    log_.write(LogLevel::info,
               "outbound/selector[" + *name + "]: selected " + req["name"].get<std::string>());
    return {204, "", 0};
  }
  if (head.method != "GET") return message(405, "Method Not Allowed");
  json info = {
      {"type", type_name(outbound->type)}, {"name", *name}, {"udp", true}, {"history", json::array()}};
  // Only groups get "all" with their members and "now" with the current choice.
  if (!outbound->members.empty()) {
    info["all"] = outbound->members;
    info["now"] = state_.now_of(*name);
  }
  return {200, info.dump(), 0};
}

// timeout must be one to five decimal digits; the sum is still built for other characters, but
// timeout_ok is then false and it is ignored. A name absent from the scenario's delays gets 100
// ms.
ApiReply ControlApi::delay_reply(const std::string& name, std::string_view query) {
  auto timeout_text = query_param(query, "timeout");
  auto url = query_param(query, "url");
  long timeout = 0;
  bool timeout_ok = timeout_text && !timeout_text->empty() && timeout_text->size() <= 5;
  for (char c : timeout_text.value_or("")) {
    timeout_ok = timeout_ok && c >= '0' && c <= '9';
    timeout = timeout * 10 + (c - '0');
  }
  // The real control API reads the timeout as a 16-bit signed number of milliseconds.
  if (!timeout_ok || timeout <= 0 || timeout > 32767 || !url || url->empty())
    return message(400, "Body invalid");
  const auto& delays = state_.scenario().delays;
  auto it = delays.find(name);
  // A value of zero or below answers 503; one above the timeout answers 504 after waiting the
  // timeout; otherwise {"delay": value} after waiting value ms, e.g. 80 with timeout 5000 waits 80
  // ms.
  std::int64_t value = it == delays.end() ? 100 : it->second;
  if (value <= 0) return message(503, "An error occurred in the delay test");
  if (value > timeout) {
    ApiReply r = message(504, "Timeout");
    r.wait_ms = static_cast<int>(timeout);
    return r;
  }
  return {200, json{{"delay", value}}.dump(), static_cast<int>(value)};
}

}  // namespace rvpn::fake
