/*
 * Sends HTTP requests through libcurl easy handles on a thread pool. `send` wraps the request in
 * an AsyncOp, and a pool thread runs `run`. `run` checks the method and headers, then performs one
 * hop at a time, following redirects itself under one shared deadline. `perform_hop` takes a
 * handle from the idle list, configures it with callbacks that fill a Transfer, and turns the
 * outcome into a response or an HttpError of a given kind. `create` runs libcurl's one-time global
 * set-up and checks the library before any client exists. The handler completes once, either from
 * the pool or from its cancellation slot.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <limits>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "version.h"

namespace rvpn {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;

// run refuses a redirect when `hops` is already 10, so at most ten redirects are followed, eleven
// hops in all.
constexpr int kMaxRedirects = 10;
// Bounds what a server can make us keep of its answer heads.
constexpr std::size_t kMaxHeadBytes = 256u << 10;

// The result is kept in a function-local static, so a failed set-up is reported again by every
// later create and never retried.
CURLcode global_init_result() {
  // libcurl's global set-up is not thread-safe; it runs once, before the first handle exists.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

// HTTP's token characters: digits, ASCII letters and these fifteen symbols.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Empty is not a token, so an empty method or header name is refused.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(c); });
}

// The explicit length 3 puts NUL in the set; built from the bare literal, the view would stop at
// the NUL and hold only CR and LF.
bool is_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Only the back loses CR and LF, which strips the line ending that header lines arrive with.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// ASCII only and independent of the locale, so header names and origins compare the same
// everywhere.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only these five are followed; 300, 304 and others come back as they are.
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

std::string origin_of(const UrlParts& p) {
  return lower(p.scheme) + "://" + lower(p.host) + ":" + p.port;
}

// The library's wording, unless it quotes a part of the URL that may hold a secret.
std::string safe_description(CURLcode rc, const char* errbuf, const std::string& url) {
  // With an empty error buffer the library's fixed wording for the code is used, which quotes no
  // URL.
  std::string_view detail(errbuf);
  if (detail.empty()) return curl_easy_strerror(rc);
  const UrlParts p = parse_url(url);
  // Parts shorter than two characters are skipped, since one character would match almost any
  // message.
  for (const std::string* part : {&url, &p.user, &p.password, &p.path, &p.query}) {
    if (part->size() >= 2 && detail.find(*part) != std::string_view::npos) return curl_easy_strerror(rc);
  }
  return std::string(trim(detail));
}

// Codes not listed fall under other.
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

// No answer head; perform_hop attaches one when a head was read whole.
HttpError make_http_error(HttpErrorKind kind, std::string description) {
  return HttpError{kind, std::move(description), std::nullopt};
}

// State of one hop of a transfer, shared with libcurl's callbacks on the transferring thread.
struct Transfer {
  // Points into the caller's request, which outlives the hop.
  const HttpRequest* request = nullptr;
  bool follow = false;
  const std::atomic<bool>* cancel = nullptr;
  HttpResponse response;
  // Set only by the blank line that ends a head with status 200 or more; an interim 1xx head
  // leaves it false.
  bool head_complete = false;
  bool discard_body = false;  // the body of a redirect that will be followed
  // Counts every head of the hop, interim ones included, against kMaxHeadBytes.
  std::size_t head_bytes = 0;
  std::size_t body_bytes = 0;
  bool too_large = false;
  bool sink_refused = false;
};

void on_header_line(Transfer& t, std::string_view line) {
  // The status comes from the three characters after the first space: "HTTP/1.1 200 OK" has its
  // space at 8 and yields 200. If they are not digits it stays 0, and the head never completes.
  if (line.starts_with("HTTP/")) {  // a new answer head: an interim 1xx or a redirect came before
    t.response.headers.clear();
    t.head_complete = false;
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
      // Same condition as run's for following the redirect, so a followed redirect's body is
      // neither kept nor counted against max_body.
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
  // A line without a colon is dropped; names are stored lowercased, so lookups through header()
  // must use lowercase names.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  t.response.headers.push_back(
      {lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
}

// Returning anything but `n` makes libcurl abort the transfer; too_large tells perform_hop to
// report that rather than the library's code.
extern "C" size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.head_bytes += n;
  if (t.head_bytes > kMaxHeadBytes) {
    t.too_large = true;
    return 0;
  }
  try {
    on_header_line(t, std::string_view(data, n));
  } catch (...) {  // out of memory; must not cross libcurl's C frames
    return 0;
  }
  return n;
}

// With a sink, nothing is stored in the body; the sink gets the head read so far and each chunk,
// and false from it ends the transfer.
extern "C" size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.discard_body) return n;
  t.body_bytes += n;
  if (t.body_bytes > t.request->max_body) {
    t.too_large = true;
    return 0;
  }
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
  // Reached when the sink refused, the sink threw or the append failed; perform_hop reports all
  // three the same way.
  t.sink_refused = true;
  return 0;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. A relaxed load suffices
// since only the flag itself is read.
extern "C" int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return t.cancel && t.cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What one hop sends; differs from the request after a redirect (method, body, sensitive headers).
struct Hop {
  std::string url;
  std::string method;
  // Points into the request's body; cleared when a redirect turns the hop into a GET.
  const std::string* body = nullptr;
  // Once false it stays false for the rest of the chain, even if a later redirect returns to the
  // first origin.
  bool keep_sensitive = true;
  // Time left before the request's deadline, recomputed for each hop.
  std::chrono::milliseconds timeout{0};
};

// run has already checked every name and value, so no line here can hold CR, LF or NUL.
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

}  // namespace

std::string default_user_agent() {
  return "RorevORU-Linux/" + std::string(kAppVersion);
}

// First match wins; names are compared exactly, so `name` must be lowercase.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  const auto v = header("content-length");
  // The whole value must be digits: "+5", "5x" or a number past 64 bits give none.
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

struct HttpClient::Impl {
  // At least one pool thread, even when the options ask for zero.
  explicit Impl(const HttpClientOptions& o) : options(o), pool(std::max<std::size_t>(1, o.threads)) {}

  ~Impl() {
    // Joining first lets every running transfer release its handle before the idle ones are
    // cleaned up.
    pool.join();
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  // An easy handle for one thread's exclusive use; returned to the idle list afterwards.
  CURL* acquire() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    // May give null; perform_hop reports that as out of memory.
    return curl_easy_init();
  }

  void release(CURL* h) {
    {
      std::lock_guard lock(idle_mutex);
      // At most threads + 4 handles wait idle; any beyond are cleaned up outside the lock.
      if (idle.size() < options.threads + 4) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  CURLcode configure(CURL* h, Transfer& t, const Hop& hop, curl_slist* headers, char* errbuf) const;
  HttpResult perform_hop(Transfer& t, const Hop& hop);
  HttpResult run(const HttpRequest& req, const std::atomic<bool>* cancel);

  // run() with any exception (out of memory) turned into an error, so none escapes a pool thread.
  HttpResult run_guarded(const HttpRequest& req, const std::atomic<bool>* cancel) {
    try {
      return run(req, cancel);
    } catch (const std::exception& e) {
      return HttpError{HttpErrorKind::other, e.what(), std::nullopt};
    }
  }

  template <typename Handler>
  void start(Handler handler, HttpRequest req);

  HttpClientOptions options;
  asio::thread_pool pool;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;
};

CURLcode HttpClient::Impl::configure(CURL* h, Transfer& t, const Hop& hop, curl_slist* headers,
                                     char* errbuf) const {
  // The lambda stops at the first failing option and keeps its code.
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, hop.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
  set(CURLOPT_PROXY, "");           // no proxy of any kind, whatever the environment says
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  set(CURLOPT_USERAGENT, options.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, hop.timeout.count())));
  // max_body can be the largest size_t, as the traffic monitor sets it, so it is clamped to what
  // curl_off_t holds.
  constexpr std::uint64_t kMaxOff = static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max());
  set(CURLOPT_MAXFILESIZE_LARGE,
      static_cast<curl_off_t>(std::min<std::uint64_t>(t.request->max_body, kMaxOff)));
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_HEADERFUNCTION, &header_callback);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &write_callback);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_XFERINFOFUNCTION, &progress_callback);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  set(CURLOPT_NOPROGRESS, 0L);
  if (hop.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && !hop.body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    // A body-less POST or PUT still sends "Content-Length: 0".
    const std::string* body = hop.body;
    // A zero-length body needs a valid pointer; the static gives one for every hop.
    static const std::string empty;
    if (!body && (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH")) body = &empty;
    if (body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      set(CURLOPT_POSTFIELDS, body->data());
    }
    // POST is libcurl's default for a body; any other method, a GET with a body among them, is
    // named explicitly.
    if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  return rc;
}

HttpResult HttpClient::Impl::perform_hop(Transfer& t, const Hop& hop) {
  // Built before the handle is taken, so a throw cannot lose the handle.
  Slist headers = build_header_list(*t.request, hop);  // may throw: before the handle is taken
  CURL* h = acquire();
  if (!h) return make_http_error(HttpErrorKind::other, "out of memory");
  curl_easy_reset(h);  // keeps the handle's connection and DNS caches
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode rc = configure(h, t, hop, headers.get(), errbuf);
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  // The code libcurl reports replaces the one parsed from the head.
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  // Drop pointers into this frame before the handle goes back to the idle list.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  release(h);
  if (rc == CURLE_OK) return std::move(t.response);

  HttpError e;
  // Callbacks that refuse data make libcurl fail with a generic code, so the Transfer's flags are
  // checked before the library's code.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    e = make_http_error(HttpErrorKind::too_large,
                        "the answer exceeds " + std::to_string(t.request->max_body) + " bytes");
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && t.cancel && t.cancel->load()) {
    e = make_http_error(HttpErrorKind::cancelled, "request cancelled");
  } else if (t.sink_refused) {
    e = make_http_error(HttpErrorKind::other,
                        "the transfer was stopped by its receiver or ran out of memory");
  } else {
    e = make_http_error(kind_of(rc), safe_description(rc, errbuf, hop.url));
  }
  // A caller can still see the status and headers of a transfer that failed after its head; the
  // partial body is dropped.
  if (t.head_complete) {
    e.head = std::move(t.response);
    e.head->body.clear();
  }
  return e;
}

// Nothing is sent when the method or any header is invalid.
HttpResult HttpClient::Impl::run(const HttpRequest& req, const std::atomic<bool>* cancel) {
  if (!is_token(req.method)) return make_http_error(HttpErrorKind::other, "invalid request method");
  for (const auto& h : req.headers) {
    if (!is_token(h.name) || !is_header_value(h.value))
      return make_http_error(HttpErrorKind::other, "invalid request header");
  }
  const auto timeout = req.timeout.value_or(options.timeout);
  // One deadline for the whole chain: with a 10 s time-out and a first hop of 7 s, the next hop
  // gets about 3 s.
  const auto deadline = Clock::now() + timeout;
  Hop hop{req.url, req.method, req.body ? &*req.body : nullptr, true, timeout};
  const std::string origin = origin_of(parse_url(req.url));
  for (int hops = 0;; ++hops) {
    hop.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (hop.timeout.count() <= 0) return make_http_error(HttpErrorKind::timeout, "Operation timed out");
    Transfer t{&req, req.follow_redirects, cancel};
    HttpResult r = perform_hop(t, hop);
    // Returned as is: failures, requests not following redirects, and answers that are not
    // redirects.
    if (!r.ok() || !req.follow_redirects || !is_redirect(r.value().status)) return r;
    const auto location = r.value().header("location");
    // A redirect without a location goes back to the caller unchanged.
    if (!location) return r;
    if (hops == kMaxRedirects) return make_http_error(HttpErrorKind::other, "too many redirects");
    // Resolve the target against the current address the way libcurl does.
    CURLU* u = curl_url();
    char* next = nullptr;
    // CURLU_NON_SUPPORT_SCHEME lets a target of another scheme parse so the check below refuses it
    // by name; a target that fails to resolve gives an empty string with an empty scheme, which is
    // refused too.
    if (u && curl_url_set(u, CURLUPART_URL, hop.url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, std::string(*location).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
      curl_url_get(u, CURLUPART_URL, &next, 0);
    std::string target = next ? next : "";
    curl_free(next);
    curl_url_cleanup(u);
    const UrlParts parts = parse_url(target);
    const std::string scheme = lower(parts.scheme);
    if (scheme != "http" && scheme != "https")
      return make_http_error(HttpErrorKind::other, "redirect to a protocol other than http or https refused");
    const long status = r.value().status;
    // 303 always becomes a body-less GET, 301 and 302 only when the hop was a POST; 307 and 308
    // keep method and body.
    if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body = nullptr;
    }
    // The origin is always the first request's, so sensitive headers go only to hops on that
    // origin.
    if (origin_of(parts) != origin) hop.keep_sensitive = false;
    hop.url = std::move(target);
  }
}

namespace {

// One awaited request: completes its handler exactly once, with the transfer's result or, on
// cancellation, at once with kind cancelled.
template <typename Handler>
struct AsyncOp {
  // The tracked-work executor keeps the handler's executor from running out of work while a pool
  // thread holds the request.
  explicit AsyncOp(Handler h)
      : work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {}

  void complete(HttpResult result) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mutex);
      // The first completion wins; a later one, such as the pool's result after a cancellation, is
      // dropped.
      if (!handler) return;
      h.emplace(std::move(*handler));
      handler.reset();
    }
    auto ex = asio::get_associated_executor(*h);
    // Posting runs the handler on its own executor, never on a pool thread or inside the
    // cancellation slot.
    asio::post(ex, [h = std::move(*h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
  }

  std::atomic<bool> cancel{false};
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work;
  std::mutex mutex;
  std::optional<Handler> handler;
};

}  // namespace

template <typename Handler>
void HttpClient::Impl::start(Handler handler, HttpRequest req) {
  auto op = std::make_shared<AsyncOp<Handler>>(std::move(handler));
  // The slot must be read before `handler` leaves the op; the op is shared, so its cancel flag
  // lives on until the pool thread is done.
  auto slot = asio::get_associated_cancellation_slot(*op->handler);
  if (slot.is_connected()) {
    // Any cancellation type completes at once with cancelled; the flag then stops the running
    // transfer at its next progress callback.
    slot.assign([op](asio::cancellation_type) {
      op->cancel.store(true);
      op->complete(make_http_error(HttpErrorKind::cancelled, "request cancelled"));
    });
  }
  // The job captures `this`, so the Impl must outlive it; its destructor joins the pool.
  asio::post(pool, [this, op, req = std::move(req)] { op->complete(run_guarded(req, &op->cancel)); });
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  if (const CURLcode rc = global_init_result(); rc != CURLE_OK)
    return make_error(std::string("http client: ") + curl_easy_strerror(rc));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Requires the version named in the message and a build with TLS.
  if (!info || info->version_num < 0x075500 || !(info->features & CURL_VERSION_SSL))
    return make_error("http client: libcurl 7.85 or later with TLS support is required");
  if (options.threads == 0) options.threads = 1;
  // The CA file is opened once here so a missing or unreadable one fails at creation, not at the
  // first request.
  if (!options.ca_file.empty()) {
    if (FILE* f = std::fopen(options.ca_file.c_str(), "rb")) {
      std::fclose(f);
    } else {
      return make_error("http client: " + std::string(curl_easy_strerror(CURLE_SSL_CACERT_BADFILE)));
    }
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

// Runs on the calling thread with no cancel flag, so only the time-out ends it.
HttpResult HttpClient::send_blocking(const HttpRequest& request) {
  return impl_->run_guarded(request, nullptr);
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  // The handler gets the HttpResult; start completes it once, from the pool or from its
  // cancellation slot.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
      [impl = impl_.get()](auto handler, HttpRequest req) {
        impl->start(std::move(handler), std::move(req));
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace rvpn
