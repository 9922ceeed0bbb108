#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "version.h"

namespace rvpn {
namespace asio = boost::asio;
// Not an unnamed namespace: the engine, a member of the client, holds these types.
namespace http_internal {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// Bounds what a server can make us keep of its answer heads.
constexpr std::size_t kMaxHeadBytes = 256u << 10;

CURLcode global_init_result() {
  // libcurl's global set-up is not thread-safe; it runs once, before the first handle exists.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(c); });
}

bool is_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Parts of a URL as libcurl reads it; empty parts when it cannot be parsed.
struct UrlParts {
  std::string scheme, host, port, user, password, path, query;
};

UrlParts parse_url(const std::string& url) {
  UrlParts p;
  CURLU* u = curl_url();
  if (!u) return p;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto get = [u](CURLUPart part, std::string& out, unsigned flags) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) out = v;
      curl_free(v);
    };
    get(CURLUPART_SCHEME, p.scheme, 0);
    get(CURLUPART_HOST, p.host, 0);
    get(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT);
    get(CURLUPART_USER, p.user, 0);
    get(CURLUPART_PASSWORD, p.password, 0);
    get(CURLUPART_PATH, p.path, 0);
    get(CURLUPART_QUERY, p.query, 0);
  }
  curl_url_cleanup(u);
  return p;
}

// A URL as a browser's parser takes it: control characters and spaces around it are dropped, and
// tabs and line breaks inside it are removed.
std::string tidy_url(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string out;
  out.reserve(url.size());
  for (const char c : url)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Whether the URL begins with "scheme://". libcurl guesses a scheme (http) for a URL without one;
// such an address is refused instead of being sent over a scheme it never asked for.
bool names_a_scheme(std::string_view url) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const std::size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos || !letter(url[0])) return false;
  if (url.substr(colon, 3) != "://") return false;
  for (const char c : url.substr(0, colon)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

HttpRequest tidied(HttpRequest r) {
  r.url = tidy_url(r.url);
  return r;
}

std::string origin_of(const UrlParts& p) {
  return lower(p.scheme) + "://" + lower(p.host) + ":" + p.port;
}

// The library's wording, unless it quotes a part of the URL that may hold a secret.
std::string safe_description(CURLcode rc, const char* errbuf, const std::string& url) {
  std::string_view detail(errbuf);
  if (detail.empty()) return curl_easy_strerror(rc);
  const UrlParts p = parse_url(url);
  for (const std::string* part : {&url, &p.user, &p.password, &p.path, &p.query}) {
    if (part->size() >= 2 && detail.find(*part) != std::string_view::npos) return curl_easy_strerror(rc);
  }
  return std::string(trim(detail));
}

HttpErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::tls;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::too_large;
    default:
      return HttpErrorKind::other;
  }
}

HttpError make_http_error(HttpErrorKind kind, std::string description) {
  return HttpError{kind, std::move(description), std::nullopt};
}

// State of one hop of a transfer, shared with libcurl's callbacks on the client's event loop.
struct Transfer {
  const HttpRequest* request = nullptr;
  bool follow = false;
  HttpResponse response;
  bool head_complete = false;
  bool discard_body = false;  // the body of a redirect that will be followed
  std::size_t head_bytes = 0;
  std::size_t body_bytes = 0;
  bool head_too_large = false;
  bool too_large = false;
  bool sink_refused = false;
};

void on_header_line(Transfer& t, std::string_view line) {
  // After the final head only the trailers of a chunked body come here; they are not headers of
  // the answer.
  if (t.head_complete) return;
  if (line.starts_with("HTTP/")) {  // a new answer head: an interim 1xx came before
    t.response.headers.clear();
    t.response.status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      std::from_chars(line.data() + sp + 1, line.data() + sp + 4, t.response.status);
    }
    return;
  }
  if (trim(line).empty()) {
    if (t.response.status >= 200) {
      t.head_complete = true;
      t.discard_body = t.follow && is_redirect(t.response.status) && t.response.header("location");
    }
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
    auto& last = t.response.headers.back().value;  // obsolete line folding
    last += ' ';
    last += trim(line);
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  t.response.headers.push_back(
      {lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
}

static size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.head_bytes += n;
  if (t.head_bytes > kMaxHeadBytes) {
    t.head_too_large = true;
    return 0;
  }
  try {
    on_header_line(t, std::string_view(data, n));
  } catch (...) {  // out of memory; must not cross libcurl's C frames
    return 0;
  }
  return n;
}

static size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A body declared longer than the cap fails at its first byte, not while the head is read: the
  // caller still learns the answer's status and headers.
  if (t.body_bytes == 0 && !t.discard_body) {
    const std::optional<std::uint64_t> declared = t.response.content_length();
    if (declared && *declared > t.request->max_body) {
      t.too_large = true;
      return 0;
    }
  }
  // A redirect's body is dropped, but within the same cap: an endless one must not run on.
  t.body_bytes += n;
  if (t.body_bytes > t.request->max_body) {
    t.too_large = true;
    return 0;
  }
  if (t.discard_body) return n;
  // An exception must not cross libcurl's C frames: a failed append or a throwing sink stops the
  // transfer like a refusal.
  try {
    if (!t.request->sink) {
      t.response.body.append(data, n);
      return n;
    }
    if (t.request->sink(t.response, std::string_view(data, n))) return n;
  } catch (...) {
  }
  t.sink_refused = true;
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What one hop sends; differs from the request after a redirect (method, body, sensitive headers).
struct Hop {
  std::string url;
  std::string method;
  const std::string* body = nullptr;
  bool keep_sensitive = true;
  std::chrono::milliseconds timeout{0};
};

Slist build_header_list(const HttpRequest& req, const Hop& hop) {
  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    if (h.sensitive && !hop.keep_sensitive) continue;
    if (lower(h.name) == "content-type") has_content_type = true;
    // "Name;" is libcurl's form for a header with an empty value ("Name:" would remove it).
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl's own defaults: a form content type on every POST and "Expect" on large bodies.
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  return Slist(list);
}

}  // namespace http_internal

using namespace http_internal;

std::string default_user_agent() {
  return "RorevORU-Linux/" + std::string(kAppVersion);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  const auto v = header("content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

namespace http_internal {

HttpError cancelled_error() {
  return make_http_error(HttpErrorKind::cancelled, "request cancelled");
}

HttpError stopped_error() {
  return make_http_error(HttpErrorKind::cancelled, "the http client has stopped");
}

// One request from its start to its final answer, hop by hop. `deliver` is called at most once,
// by whichever of the engine and a cancellation comes first. The rest belongs to the engine and is
// touched only under its lock.
struct Op {
  Op(HttpRequest r, std::function<void(HttpResult)> d)
      : request(tidied(std::move(r))), deliver(std::move(d)) {}
  ~Op() {
    if (easy) curl_easy_cleanup(easy);
  }

  bool finish(HttpResult result) {
    if (finished.exchange(true)) return false;
    deliver(std::move(result));
    return true;
  }

  const HttpRequest request;
  const std::function<void(HttpResult)> deliver;
  std::atomic<bool> finished{false};

  Clock::time_point deadline;
  std::string origin;
  Hop hop;
  int redirects = 0;
  Transfer transfer;
  Slist headers;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// A socket libcurl asked us to watch. The descriptor is released, never closed, when libcurl drops
// the socket: the socket is libcurl's and may live on in its connection cache.
struct Watcher {
  Watcher(const asio::strand<asio::any_io_executor>& ex, curl_socket_t s) : descriptor(ex), fd(s) {}
  asio::posix::stream_descriptor descriptor;
  const curl_socket_t fd;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false, writing = false;
  bool gone = false;
};

}  // namespace http_internal

// The multi handle and the Asio objects that drive it. Everything runs under `mutex_`: libcurl's
// callbacks are only ever called from inside our own calls into libcurl, which all hold it. Ready
// sockets and the timer complete on a strand, so the event loop's threads do not queue on the lock;
// requests start and cancel from the caller's thread.
//
// Lifetime: shared by the client and the handlers in flight. `shutdown` ends every transfer and
// destroys the Asio objects; it runs from the client's destructor or from the close hook of the
// io_context's gate, whichever comes first, so never after the io_context is gone.
class HttpClient::Engine : public std::enable_shared_from_this<HttpClient::Engine> {
 public:
  Engine(const HttpClientOptions& options, const asio::any_io_executor& ex)
      : options_(options), gate_(ContextGate::of_executor(ex)), multi_(curl_multi_init()) {
    options_.executor = {};
    strand_.emplace(asio::make_strand(ex));
    timer_.emplace(*strand_);
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    // Idle connections kept for reuse. libcurl keeps four per transfer ever added at once, so a
    // latency run over a thousand servers would hold a thousand sockets long after it ended.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }
  ~Engine() {
    shutdown();
    gate_->remove(hook_);
  }

  // False when the multi handle is missing or the io_context's gate has already closed.
  bool attach() {
    if (!multi_) return false;
    hook_ = gate_->add([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->shutdown();
    });
    return hook_ != 0;
  }

  void start(const std::shared_ptr<Op>& op);
  void cancel(const std::shared_ptr<Op>& op);
  void shutdown();

 private:
  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*);
  static int on_timer(CURLM*, long timeout_ms, void* user);
  void watch(curl_socket_t s, int what);
  void arm(const std::shared_ptr<Watcher>& w);
  void on_ready(const std::shared_ptr<Watcher>& w, int direction, boost::system::error_code ec);
  void on_timeout(std::uint64_t generation, bool immediate);
  void drain();
  void begin_hop(const std::shared_ptr<Op>& op);
  void end_hop(Op& op, CURLcode rc);
  CURLcode configure(Op& op) const;
  HttpResult hop_result(Op& op, CURLcode rc) const;
  std::optional<HttpResult> follow(Op& op, HttpResult& r) const;
  // Gives the final result to the request, after freeing its easy handle.
  void finish(Op& op, HttpResult r);
  void retire(Op& op);

  HttpClientOptions options_;
  const std::shared_ptr<ContextGate> gate_;
  std::uint64_t hook_ = 0;
  std::mutex mutex_;
  bool down_ = false;
  CURLM* multi_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::optional<asio::steady_timer> timer_;
  std::uint64_t timer_generation_ = 0;
  bool immediate_queued_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watcher>> watchers_;
  std::unordered_map<Op*, std::shared_ptr<Op>> running_;
  // Requests that ended under the lock; dropped after it is released, so that nothing a request
  // owns (a sink's captures) is destroyed while the lock is held.
  std::vector<std::shared_ptr<Op>> ended_;
};

int HttpClient::Engine::on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto* self = static_cast<Engine*>(user);
  if (self->down_) return 0;
  try {
    self->watch(s, what);
  } catch (...) {  // out of memory; must not cross libcurl's C frames
    return -1;
  }
  return 0;
}

void HttpClient::Engine::watch(curl_socket_t s, int what) {
  auto it = watchers_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it == watchers_.end()) return;
    it->second->gone = true;
    it->second->descriptor.release();  // cancels its waits; the socket stays libcurl's
    watchers_.erase(it);
    return;
  }
  if (it == watchers_.end()) {
    auto w = std::make_shared<Watcher>(*strand_, s);
    boost::system::error_code ec;
    w->descriptor.assign(s, ec);
    if (ec) throw boost::system::system_error(ec);
    it = watchers_.emplace(s, std::move(w)).first;
  }
  it->second->want = what;
  arm(it->second);
}

void HttpClient::Engine::arm(const std::shared_ptr<Watcher>& w) {
  // A wait started on a socket that is already ready completes at once (Asio re-arms the
  // descriptor's registration), so readiness libcurl left unread is not lost.
  auto self = shared_from_this();
  if ((w->want & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->descriptor.async_wait(
        asio::posix::descriptor_base::wait_read,
        [self, w](boost::system::error_code ec) { self->on_ready(w, CURL_CSELECT_IN, ec); });
  }
  if ((w->want & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->descriptor.async_wait(
        asio::posix::descriptor_base::wait_write,
        [self, w](boost::system::error_code ec) { self->on_ready(w, CURL_CSELECT_OUT, ec); });
  }
}

void HttpClient::Engine::on_ready(const std::shared_ptr<Watcher>& w, int direction,
                                  boost::system::error_code ec) {
  std::vector<std::shared_ptr<Op>> ended;
  {
    std::lock_guard lock(mutex_);
    (direction == CURL_CSELECT_IN ? w->reading : w->writing) = false;
    if (down_ || w->gone || ec == asio::error::operation_aborted) return;
    if (!(w->want & (direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) return;
    int running = 0;
    curl_multi_socket_action(multi_, w->fd, ec ? CURL_CSELECT_ERR : direction, &running);
    drain();
    // After an error the socket is not watched again until libcurl asks anew: a lasting error
    // would otherwise spin.
    if (!ec && !w->gone) arm(w);
    ended.swap(ended_);
  }
}

int HttpClient::Engine::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<Engine*>(user);
  if (self->down_) return 0;
  const std::uint64_t generation = ++self->timer_generation_;
  if (timeout_ms < 0) {
    self->timer_->cancel();
    return 0;
  }
  // libcurl must not be called from its own callback: even a zero time-out goes through the loop.
  // Zero comes once per added request; one queued run serves every request added before it.
  if (timeout_ms == 0) {
    self->timer_->cancel();
    if (!self->immediate_queued_) {
      self->immediate_queued_ = true;
      asio::post(*self->strand_, [engine = self->shared_from_this()] { engine->on_timeout(0, true); });
    }
    return 0;
  }
  self->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_->async_wait([self = self->shared_from_this(), generation](boost::system::error_code ec) {
    if (!ec) self->on_timeout(generation, false);
  });
  return 0;
}

void HttpClient::Engine::on_timeout(std::uint64_t generation, bool immediate) {
  std::vector<std::shared_ptr<Op>> ended;
  {
    std::lock_guard lock(mutex_);
    if (immediate) {
      immediate_queued_ = false;
    } else if (generation != timer_generation_) {
      return;  // a later time-out replaced this one
    }
    if (down_) return;
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    drain();
    ended.swap(ended_);
  }
}

void HttpClient::Engine::drain() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    const CURLcode rc = m->data.result;
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    end_hop(*reinterpret_cast<Op*>(priv), rc);
  }
}

void HttpClient::Engine::start(const std::shared_ptr<Op>& op) {
  std::lock_guard lock(mutex_);
  if (down_) {
    op->finish(stopped_error());
    return;
  }
  const HttpRequest& req = op->request;
  if (!names_a_scheme(req.url)) {
    op->finish(make_http_error(HttpErrorKind::other, "the URL names no scheme"));
    return;
  }
  // libcurl reads the URL as a C string: what follows a NUL would be cut off unseen.
  if (req.url.find('\0') != std::string::npos) {
    op->finish(make_http_error(HttpErrorKind::other, curl_easy_strerror(CURLE_URL_MALFORMAT)));
    return;
  }
  if (!is_token(req.method)) {
    op->finish(make_http_error(HttpErrorKind::other, "invalid request method"));
    return;
  }
  for (const auto& h : req.headers) {
    if (!is_token(h.name) || !is_header_value(h.value)) {
      op->finish(make_http_error(HttpErrorKind::other, "invalid request header"));
      return;
    }
  }
  try {
    const auto timeout = req.timeout.value_or(options_.timeout);
    op->deadline = Clock::now() + timeout;
    op->hop = Hop{req.url, req.method, req.body ? &*req.body : nullptr, true, timeout};
    op->origin = origin_of(parse_url(req.url));
    begin_hop(op);
  } catch (const std::exception& e) {  // out of memory
    running_.erase(op.get());
    finish(*op, make_http_error(HttpErrorKind::other, e.what()));
  }
}

void HttpClient::Engine::begin_hop(const std::shared_ptr<Op>& op) {
  op->hop.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(op->deadline - Clock::now());
  if (op->hop.timeout.count() <= 0) {
    finish(*op, make_http_error(HttpErrorKind::timeout, "Operation timed out"));
    return;
  }
  op->transfer = Transfer{&op->request, op->request.follow_redirects};
  op->headers = build_header_list(op->request, op->hop);
  if (op->easy) {
    curl_easy_reset(op->easy);
  } else if (!(op->easy = curl_easy_init())) {
    finish(*op, make_http_error(HttpErrorKind::other, "out of memory"));
    return;
  }
  op->errbuf[0] = '\0';
  CURLcode rc = configure(*op);
  if (rc == CURLE_OK) rc = curl_easy_setopt(op->easy, CURLOPT_PRIVATE, static_cast<void*>(op.get()));
  if (rc != CURLE_OK) {
    finish(*op, make_http_error(kind_of(rc), safe_description(rc, op->errbuf, op->hop.url)));
    return;
  }
  running_.emplace(op.get(), op);
  if (curl_multi_add_handle(multi_, op->easy) != CURLM_OK) {
    running_.erase(op.get());
    finish(*op, make_http_error(HttpErrorKind::other, "out of memory"));
  }
}

CURLcode HttpClient::Engine::configure(Op& op) const {
  CURL* h = op.easy;
  const Hop& hop = op.hop;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, op.errbuf);
  set(CURLOPT_URL, hop.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
  set(CURLOPT_PROXY, "");           // no proxy of any kind, whatever the environment says
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) set(CURLOPT_CAINFO, options_.ca_file.c_str());
  set(CURLOPT_USERAGENT, options_.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, hop.timeout.count())));
  set(CURLOPT_HTTPHEADER, op.headers.get());
  set(CURLOPT_HEADERFUNCTION, &header_callback);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&op.transfer));
  set(CURLOPT_WRITEFUNCTION, &write_callback);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&op.transfer));
  if (hop.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && !hop.body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    // A body-less POST or PUT still sends "Content-Length: 0".
    const std::string* body = hop.body;
    static const std::string empty;
    if (!body && (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH")) body = &empty;
    if (body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      set(CURLOPT_POSTFIELDS, body->data());
    }
    if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  return rc;
}

HttpResult HttpClient::Engine::hop_result(Op& op, CURLcode rc) const {
  Transfer& t = op.transfer;
  if (rc == CURLE_OK) {
    curl_easy_getinfo(op.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
    return std::move(t.response);
  }
  HttpError e;
  if (t.head_too_large) {
    e = make_http_error(HttpErrorKind::too_large,
                        "the answer's header block exceeds " + std::to_string(kMaxHeadBytes) + " bytes");
  } else if (t.too_large) {
    e = make_http_error(HttpErrorKind::too_large,
                        "the answer exceeds " + std::to_string(op.request.max_body) + " bytes");
  } else if (t.sink_refused) {
    e = make_http_error(HttpErrorKind::other,
                        "the transfer was stopped by its receiver or ran out of memory");
  } else {
    e = make_http_error(kind_of(rc), safe_description(rc, op.errbuf, op.hop.url));
  }
  if (t.head_complete) {
    e.head = std::move(t.response);
    e.head->body.clear();
  }
  return e;
}

// Turns `op` towards the redirect target of the answer `r` when it is to be followed; gives the
// request's final result otherwise.
std::optional<HttpResult> HttpClient::Engine::follow(Op& op, HttpResult& r) const {
  if (!r.ok() || !op.request.follow_redirects || !is_redirect(r.value().status)) return std::move(r);
  const auto location = r.value().header("location");
  if (!location) return std::move(r);
  if (op.redirects == kMaxRedirects) return make_http_error(HttpErrorKind::other, "too many redirects");
  ++op.redirects;
  // Resolve the target against the current address the way libcurl does.
  CURLU* u = curl_url();
  char* next = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, op.hop.url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, std::string(*location).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
    curl_url_get(u, CURLUPART_URL, &next, 0);
  std::string target = next ? next : "";
  curl_free(next);
  curl_url_cleanup(u);
  const UrlParts parts = parse_url(target);
  const std::string scheme = lower(parts.scheme);
  if (scheme != "http" && scheme != "https")
    return make_http_error(HttpErrorKind::other, "redirect to a protocol other than http or https refused");
  if (op.request.refuse_https_downgrade && scheme == "http" && lower(parse_url(op.hop.url).scheme) == "https")
    return make_http_error(HttpErrorKind::other, "redirect from https to http refused");
  const long status = r.value().status;
  if (status == 303 || ((status == 301 || status == 302) && op.hop.method == "POST")) {
    op.hop.method = "GET";
    op.hop.body = nullptr;
  }
  // Once off the origin, sensitive headers stay dropped, also when a later hop comes back.
  if (origin_of(parts) != op.origin) op.hop.keep_sensitive = false;
  op.hop.url = std::move(target);
  return std::nullopt;
}

void HttpClient::Engine::end_hop(Op& op, CURLcode rc) {
  curl_multi_remove_handle(multi_, op.easy);
  auto it = running_.find(&op);
  if (it == running_.end()) return;
  std::shared_ptr<Op> self = it->second;
  ended_.push_back(std::move(it->second));  // dropped once the lock is released
  running_.erase(it);
  try {
    HttpResult r = hop_result(op, rc);
    if (auto final_result = follow(op, r)) {
      finish(op, std::move(*final_result));
      return;
    }
    if (op.finished) {  // cancelled meanwhile
      retire(op);
      return;
    }
    begin_hop(self);
  } catch (const std::exception& e) {  // out of memory
    running_.erase(&op);
    finish(op, make_http_error(HttpErrorKind::other, e.what()));
  }
}

void HttpClient::Engine::finish(Op& op, HttpResult r) {
  retire(op);
  op.finish(std::move(r));
}

void HttpClient::Engine::retire(Op& op) {
  if (!op.easy) return;
  curl_multi_remove_handle(multi_, op.easy);  // fine when it was not added
  curl_easy_cleanup(op.easy);
  op.easy = nullptr;
}

void HttpClient::Engine::cancel(const std::shared_ptr<Op>& op) {
  std::vector<std::shared_ptr<Op>> ended;
  std::lock_guard lock(mutex_);
  auto it = running_.find(op.get());
  if (down_ || it == running_.end()) return;
  retire(*op);
  ended.push_back(std::move(it->second));
  running_.erase(it);
}

void HttpClient::Engine::shutdown() {
  std::vector<std::shared_ptr<Op>> ended;
  std::lock_guard lock(mutex_);
  if (down_) return;
  down_ = true;  // from here libcurl's callbacks do nothing
  for (auto& [raw, op] : running_) {
    retire(*op);
    op->finish(stopped_error());
    ended.push_back(std::move(op));
  }
  running_.clear();
  for (auto& [fd, w] : watchers_) {
    w->gone = true;
    w->descriptor.release();
  }
  watchers_.clear();
  timer_.reset();
  strand_.reset();
  if (multi_) curl_multi_cleanup(multi_);  // closes the cached connections
  multi_ = nullptr;
  ended.insert(ended.end(), ended_.begin(), ended_.end());
  ended_.clear();
}

// The client's own event loop, when it was given none: one io_context on one thread.
struct HttpClient::OwnLoop {
  OwnLoop() : work(asio::make_work_guard(context)), thread([this] { context.run(); }) {}
  ~OwnLoop() {
    work.reset();
    context.stop();
    thread.join();
    ContextGate::of(context)->close();
  }
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() {
  if (engine_) engine_->shutdown();
  engine_.reset();
  loop_.reset();
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  if (const CURLcode rc = global_init_result(); rc != CURLE_OK)
    return make_error(std::string("http client: ") + curl_easy_strerror(rc));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || info->version_num < 0x075500 || !(info->features & CURL_VERSION_SSL))
    return make_error("http client: libcurl 7.85 or later with TLS support is required");
  if (!options.ca_file.empty()) {
    if (FILE* f = std::fopen(options.ca_file.c_str(), "rb")) {
      std::fclose(f);
    } else {
      return make_error("http client: " + std::string(curl_easy_strerror(CURLE_SSL_CACERT_BADFILE)));
    }
  }
  asio::any_io_executor ex = std::move(options.executor);
  options.executor = {};
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  if (!ex) {
    client->loop_ = std::make_unique<OwnLoop>();
    ex = client->loop_->context.get_executor();
  }
  client->engine_ = std::make_shared<Engine>(client->options_, ex);
  if (!client->engine_->attach())
    return make_error("http client: the event loop has stopped or libcurl failed");
  return client;
}

HttpResult HttpClient::send_blocking(const HttpRequest& request) {
  auto done = std::make_shared<std::promise<HttpResult>>();
  auto result = done->get_future();
  engine_->start(std::make_shared<Op>(request, [done](HttpResult r) { done->set_value(std::move(r)); }));
  return result.get();
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
      // The initiation object captures a plain pointer: g++ 12 can destroy a temporary of a
      // co_await expression twice, which a captured shared_ptr would not survive. The client
      // holds the engine while the request starts.
      [raw_engine = engine_.get()](auto handler, HttpRequest req) {
        std::shared_ptr<Engine> engine = raw_engine->shared_from_this();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto hand_off = std::make_shared<HandOff<HttpResult>>(std::move(handler));
        auto op =
            std::make_shared<Op>(std::move(req), [hand_off](HttpResult r) { (*hand_off)(std::move(r)); });
        if (slot.is_connected()) {
          slot.assign([op, weak = std::weak_ptr<Engine>(engine)](asio::cancellation_type) {
            if (!op->finish(cancelled_error())) return;
            if (auto e = weak.lock()) e->cancel(op);
          });
        }
        engine->start(op);
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace rvpn
