/*
 * Runs two embedded HTTP servers on loopback, one with TLS and one plain, and routes every GET,
 * POST, PUT and DELETE on either into one handler. The handler records the request, takes the next
 * scripted reply and writes it, optionally stalled, held, chunked or cut short. One mutex guards
 * the script, the record, the release generation and the closing flag, and one condition variable
 * wakes both request waiters and stalled handlers. A stall captures the generation when its
 * request arrives and ends when the number changes or closing is set. The destructor sets closing
 * before stopping and joining the servers.
 */
#include "fake_backend.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <stdexcept>

// The servers' library is not built with ThreadSanitizer, so its own synchronisation is invisible to
// the sanitizer. The client's runtime already defines the sanitizer's built-in suppression list, so
// runs under ThreadSanitizer pass "called_from_lib:libcpp-httplib.so" through TSAN_OPTIONS instead.

namespace rvpn::testing {

// Serialises compactly with dump() and marks the body as JSON; headers start empty, so extra ones
// are chained with header().
Reply Reply::json(const nlohmann::json& value, int status) {
  Reply r;
  r.status = status;
  r.body = value.dump();
  r.content_type = "application/json";
  return r;
}

// content_type keeps the struct default of text/plain.
Reply Reply::text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Returns *this so calls chain, e.g. Reply::text("x").header("A", "1").header("B", "2"); repeated
// names are all kept, in order.
Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Scans headers in received order; equal length plus strncasecmp over that length gives a
// whole-name case-insensitive match, so "content-type" matches "Content-Type" but "Content" does
// not.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

// One listening server with its thread.
struct FakeBackend::Server {
  std::unique_ptr<httplib::Server> svr;
  int port = 0;
  std::thread thread;

  // Configures the server, registers the catch-all routes, binds an ephemeral loopback port, then
  // listens on its own thread and spins until running, so the port is live when the constructor
  // returns.
  Server(std::unique_ptr<httplib::Server> s, FakeBackend& owner, bool https) : svr(std::move(s)) {
    // Stalled requests and idle keep-alive connections hold a thread each.
    svr->set_keep_alive_timeout(1);
    // Each server handles at most 32 requests at once, stalled ones included; further requests
    // wait in the pool's queue.
    svr->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Captures the owner by reference, so the Server must be destroyed before its FakeBackend,
    // which the FakeBackend destructor does explicitly.
    auto handler = [&owner, https](const httplib::Request& req, httplib::Response& res) {
      owner.handle(req, res, https);
    };
    // Matches any character sequence, newlines included, so every path reaches the handler.
    const char* any = R"([\s\S]*)";
    svr->Get(any, handler);
    svr->Post(any, handler);
    svr->Put(any, handler);
    svr->Delete(any, handler);
    // The returned port is the one the OS chose; a non-positive value means binding failed.
    port = svr->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("fake back end: cannot bind");
    // Captures this, which stays valid because each Server lives behind a unique_ptr and is joined
    // in its destructor.
    thread = std::thread([this] { svr->listen_after_bind(); });
    while (!svr->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return so join() can finish; handlers blocked in stall() must
  // already have been woken, which the FakeBackend destructor does first.
  ~Server() {
    svr->stop();
    thread.join();
  }
};

// pki_ is declared before https_, so the certificate and key files exist when SSLServer loads
// them.
FakeBackend::FakeBackend() {
  https_ = std::make_unique<Server>(std::make_unique<httplib::SSLServer>(pki_.cert.c_str(), pki_.key.c_str()),
                                    *this, true);
  http_ = std::make_unique<Server>(std::make_unique<httplib::Server>(), *this, false);
}

// closing_ is set under the lock and every waiter is notified, so stalled handler threads return
// before the servers are stopped and joined while the mutex and condition variable still exist.
FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  https_.reset();
  http_.reset();
}

// Only the HTTPS port forms the origin; the plain server is reached through http_url.
std::string FakeBackend::origin() const {
  return "https://127.0.0.1:" + std::to_string(https_->port);
}
std::string FakeBackend::https_url(std::string_view target) const {
  return origin() + std::string(target);
}
std::string FakeBackend::http_url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(http_->port) + std::string(target);
}
std::string FakeBackend::ca_file() const {
  return pki_.ca.string();
}

// Replaces any earlier standing reply for this exact raw path; the key must not include a query.
void FakeBackend::set(std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  standing_[std::move(path)] = std::move(reply);
}

// Appends to the path's FIFO; each queued reply is consumed by exactly one request.
void FakeBackend::queue(std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  queued_[std::move(path)].push_back(std::move(reply));
}

// Bumping a counter instead of setting a flag lets each stall wait for a number other than the one
// it captured, so requests arriving after this call capture the new value and stall until the next
// release.
void FakeBackend::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    ++release_generation_;
  }
  changed_.notify_all();
}

// Also bumps the generation so stalls under way end; closing_ is untouched, so later stalls still
// wait.
void FakeBackend::reset() {
  {
    std::lock_guard lock(mutex_);
    standing_.clear();
    queued_.clear();
    requests_.clear();
    ++release_generation_;
  }
  changed_.notify_all();
}

// Returns a copy taken under the lock, unaffected by requests recorded afterwards.
std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

// The predicate recounts on every wakeup, and record() notifies after each new request; with n
// equal to zero it returns true at once.
bool FakeBackend::wait_for_requests(std::string_view path, std::size_t n,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : requests_) count += r.path == path;
    return count >= n;
  });
}

// Queued replies win in FIFO order; an emptied deque stays in the map and falls through to the
// standing reply, which is copied so it serves again; with neither, a default 404 with an empty
// text/plain body.
Reply FakeBackend::next_reply(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (auto q = queued_.find(path); q != queued_.end() && !q->second.empty()) {
    Reply r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  if (auto s = standing_.find(path); s != standing_.end()) return s->second;
  Reply none;
  none.status = 404;
  return none;
}

void FakeBackend::record(RecordedRequest r) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  }
  changed_.notify_all();
}

std::uint64_t FakeBackend::release_generation() const {
  std::lock_guard lock(mutex_);
  return release_generation_;
}

// The predicate guards against spurious wakeups; it returns immediately if a release already
// happened after the generation was captured.
void FakeBackend::stall(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closing_ || release_generation_ != generation; });
}

void FakeBackend::handle(const httplib::Request& req, httplib::Response& res, bool https) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  // "/a?b=1" gives "/a"; with no '?', find returns npos and substr keeps the whole target.
  r.path = req.target.substr(0, req.target.find('?'));
  for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
  r.body = req.body;
  r.https = https;
  const std::string path = r.path;
  // Taken before the request is seen: a release that follows its recording is never missed.
  const std::uint64_t generation = release_generation();
  record(std::move(r));

  Reply reply = next_reply(path);
  // When the stall ends the request is answered 503 with no body, whatever status was scripted.
  if (reply.stall_before_head) {
    stall(generation);
    res.status = 503;
    return;
  }
  // Waits exactly like a stall, then answers with the scripted status, headers and body.
  if (reply.hold) stall(generation);
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.chunked_pieces) {
    // A zero piece size is raised to 1 so the provider always advances; e.g. a 10-byte body in
    // pieces of 4 writes 4, 4 and 2 bytes, then signals done at offset 10.
    const std::size_t piece = std::max<std::size_t>(*reply.chunked_pieces, 1);
    res.set_chunked_content_provider(
        reply.content_type, [body = reply.body, piece](size_t offset, httplib::DataSink& sink) {
          if (offset < body.size()) {
            sink.write(body.data() + offset, std::min(piece, body.size() - offset));
          } else {
            sink.done();
          }
          return true;
        });
    return;
  }
  if (reply.stall_after_bytes) {
    // The count is clamped to the body size; e.g. a 100-byte body with stall_after_bytes 30
    // declares 100, writes bytes 0 to 29, then stalls at offset 30.
    const std::size_t sent = std::min(*reply.stall_after_bytes, reply.body.size());
    res.set_content_provider(
        reply.body.size(), reply.content_type,
        [this, body = reply.body, sent, generation](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset < sent) {
            sink.write(body.data() + offset, sent - offset);
            return true;
          }
          stall(generation);
          return false;  // the body stays short of its declared length
        });
    return;
  }
  // A 204 with an empty body gets no content at all; any other empty reply still sets an empty
  // body with its content type.
  if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.content_type);
}

}  // namespace rvpn::testing
