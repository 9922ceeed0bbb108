// The process's shared HTTP(S) client on libcurl: no proxy of any kind, TLS verification always on,
// only http and https, bounded bodies, optional streaming, and an awaitable form for Asio coroutines.
// Every transfer runs on one event loop (libcurl's multi interface driven by Asio): the runtime's
// io_context when the client is given its executor, else one thread of the client's own. No thread
// is held per request, so any number of requests run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "result.h"

namespace rvpn {

struct HttpHeader {
  std::string name;
  std::string value;
  // A sensitive header (an account token) is dropped when a followed redirect leaves the origin.
  bool sensitive = false;
};

struct HttpResponse {
  long status = 0;
  // Names lower-cased, in arrival order; a repeated header keeps every value.
  std::vector<HttpHeader> headers;
  // The whole body, or empty when the request streamed it to a sink.
  std::string body;

  // First value of the header `name` (give it lower-case), if present.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body length the answer declares (Content-Length), if it declares a valid one.
  std::optional<std::uint64_t> content_length() const;
};

enum class HttpErrorKind { timeout, connect, tls, too_large, cancelled, other };

// A transport failure. `description` is the library's wording and never holds the request URL,
// which may carry a secret.
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string description;
  // Status and headers when the answer's head had arrived before the failure (body dropped).
  std::optional<HttpResponse> head;
};

class [[nodiscard]] HttpResult {
 public:
  HttpResult(HttpResponse r) : v_(std::in_place_index<0>, std::move(r)) {}  // NOLINT: implicit by design
  HttpResult(HttpError e) : v_(std::in_place_index<1>, std::move(e)) {}     // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  HttpResponse& value() & { return std::get<0>(v_); }
  const HttpResponse& value() const& { return std::get<0>(v_); }
  HttpResponse&& value() && { return std::get<0>(std::move(v_)); }
  const HttpError& error() const { return std::get<1>(v_); }

 private:
  std::variant<HttpResponse, HttpError> v_;
};

// Receives the body piece by piece (after the final answer's head, which `head` holds without a body).
// Runs on the client's event loop while every other transfer of the client waits: keep it short, and
// never send a request on the same client from it. Returning false stops the transfer with an error.
using HttpSink = std::function<bool(const HttpResponse& head, std::string_view chunk)>;

inline constexpr std::size_t kDefaultMaxBody = 8u << 20;
// Idle connections the client keeps open for reuse, over all hosts.
inline constexpr long kMaxIdleConnections = 64;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // Total time for this request (connect, send, head and body); replaces the client's default.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes of body accepted (buffered or streamed); more is an error of kind too_large.
  std::size_t max_body = kDefaultMaxBody;
  // When set, the body goes to the sink and the response's body stays empty.
  HttpSink sink;
  // Follows up to 10 redirects to http or https addresses; sensitive headers stay on the origin.
  bool follow_redirects = false;
  // With follow_redirects: a redirect from an https address to a plain http one is refused.
  bool refuse_https_downgrade = false;
};

// "RorevORU-Linux/" followed by the client's version.
std::string default_user_agent();

struct HttpClientOptions {
  std::string user_agent = default_user_agent();
  std::chrono::milliseconds timeout{20000};
  std::chrono::milliseconds connect_timeout{8000};
  // A PEM file of trust anchors used instead of the system's store (tests); empty = system store.
  std::string ca_file;
  // The event loop that carries the transfers: the runtime's executor (Runtime::executor()). When
  // that io_context's gate closes (Runtime::join), every transfer in flight ends with kind
  // cancelled and later requests fail the same way. Empty: the client runs a thread of its own.
  // The client keeps no copy of it (options() gives it empty).
  boost::asio::any_io_executor executor;
};

// Safe to use from any number of threads at once. Connections and DNS answers are cached across
// requests. Destroying the client ends every transfer in flight with kind cancelled; it must not
// happen on the client's own loop (from a sink).
class HttpClient {
 public:
  // Fails with "http client: " and the library's error when libcurl or the options are unusable.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Blocks the calling thread for the whole transfer. Not for threads of the client's event loop
  // (the runtime's workers when it was given the runtime's executor).
  HttpResult send_blocking(const HttpRequest& request);

  // Runs the transfer on the client's event loop and resumes on the awaiting coroutine's executor.
  // Cancellation (for example a deadline through awaitable operators) completes at once with kind
  // cancelled and stops the transfer. A request still pending when the awaiting coroutine's
  // io_context closes its gate is dropped with the coroutine; nothing is posted into it later.
  boost::asio::awaitable<HttpResult> send(HttpRequest request);

  const HttpClientOptions& options() const { return options_; }

 private:
  class Engine;
  struct OwnLoop;
  explicit HttpClient(HttpClientOptions options);

  HttpClientOptions options_;
  // Declared first, destroyed last: the engine's Asio objects live on the loop's io_context.
  std::unique_ptr<OwnLoop> loop_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace rvpn
