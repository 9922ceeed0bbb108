#include "net/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "../../async_test_util.h"
#include "async/runtime.h"
#include "test_pki.h"

// The test servers' library is not built with ThreadSanitizer, so the synchronisation inside it is
// invisible to the sanitizer: reports from within it concern the test servers, never the client.
// The last line is the runtime's own suppression, which this definition replaces.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\nrace:libcpp-httplib.so\n"
         "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}

namespace rvpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- local servers -------------------------------------------------------------------------------

struct Recorded {
  std::string method, path, body, user_agent, content_type, token, plain;
  bool has_content_type = false;
  bool has_expect = false;
  bool has_accept_encoding = false;
};

// A cpp-httplib server on 127.0.0.1 with the routes the tests use, running on its own thread.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> server) : svr_(std::move(server)) {
    routes();
    // Idle keep-alive connections hold a server thread each: keep them short and the threads many.
    svr_->set_keep_alive_timeout(1);
    svr_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    port_ = svr_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    while (!svr_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TestServer() {
    release_held();
    svr_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  Recorded last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::string redirect_target;  // set before use by /redirect

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    last_ = {req.method,
             req.path,
             req.body,
             req.get_header_value("User-Agent"),
             req.get_header_value("Content-Type"),
             req.get_header_value("x-app-token"),
             req.get_header_value("x-plain"),
             req.has_header("Content-Type"),
             req.has_header("Expect"),
             req.has_header("Accept-Encoding")};
  }

  void routes() {
    svr_->Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("X-Multi", "one");
      res.set_header("X-Multi", "two");
      if (res.status != 204) res.set_content("body " + req.matches[1].str(), "text/plain");
    });
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(
          req.method + " " + req.path + (req.has_param("n") ? " " + req.get_param_value("n") : ""),
          "text/plain");
    };
    svr_->Get("/echo", echo);
    svr_->Post("/echo", echo);
    svr_->Put("/echo", echo);
    svr_->Delete("/echo", echo);
    svr_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    svr_->Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        const std::string piece(10000, 'y');
        for (int i = 0; i < 10; ++i) sink.write(piece.data(), piece.size());
        sink.done();
        return true;
      });
    });
    svr_->Get("/stall-body", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) sink.write("part", 4);
        std::this_thread::sleep_for(50ms);
        return sink.is_writable();  // never done: the client's time-out must end it
      });
    });
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = req.has_param("code") ? std::stoi(req.get_param_value("code")) : 302;
      res.set_header("Location", redirect_target);
      res.set_content("moved", "text/plain");
    };
    svr_->Get("/redirect", redirect);
    svr_->Post("/redirect", redirect);
    // /chain/N redirects N times before it answers.
    svr_->Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content("end", "text/plain");
      res.status = 302;
      res.set_header("Location", "/chain/" + std::to_string(n - 1));
    });
    // A redirect whose own body never ends.
    svr_->Get("/redirect-endless", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", redirect_target);
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        const std::string piece(65536, 'z');
        return sink.write(piece.data(), piece.size());
      });
    });
    // Answers once the test releases it.
    svr_->Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(hold_mutex_);
      ++held_;
      hold_cv_.wait(lock, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
  }

 public:
  int held() {
    std::lock_guard lock(hold_mutex_);
    return held_;
  }
  void release_held() {
    std::lock_guard lock(hold_mutex_);
    released_ = true;
    hold_cv_.notify_all();
  }

 private:
  std::unique_ptr<httplib::Server> svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Recorded last_;
  std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  int held_ = 0;
  bool released_ = false;
};

// A TCP socket listening on 127.0.0.1 at a port the system picks, which goes to `port`.
int listen_on_loopback(int backlog, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Gives every connection the same raw answer, then closes it: for answers a library server cannot
// be made to give (trailers, oversized heads).
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = listen_on_loopback(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      for (size_t sent = 0; sent < answer_.size();) {
        const ssize_t n = send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(c);
    }
  }
  const std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Holds every request until `n` have arrived, each on a connection of its own, then answers them all
// and keeps every connection open (as a keep-alive server with room for all of them would).
class GatheringServer {
 public:
  explicit GatheringServer(int n) : n_(n) {
    fd_ = listen_on_loopback(256, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~GatheringServer() {
    stop_ = true;
    thread_.join();
    for (const auto& [fd, request] : conns_) close(fd);
    close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    bool answered = false;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const auto& [fd, request] : conns_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) conns_.emplace_back(c, std::string());
      }
      int complete = 0;
      for (auto it = conns_.begin(); it != conns_.end();) {
        char buf[4096];
        const ssize_t got = recv(it->first, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0) {  // closed by the client: no longer watched
          close(it->first);
          it = conns_.erase(it);
          continue;
        }
        if (got > 0) it->second.append(buf, static_cast<size_t>(got));
        if (it->second.find("\r\n\r\n") != std::string::npos) ++complete;
        ++it;
      }
      if (!answered && complete >= n_) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        for (const auto& [fd, request] : conns_) (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        answered = true;
      }
    }
  }
  const int n_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::pair<int, std::string>> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port with nothing listening on it.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A listening socket that never accepts: connections complete in the kernel, nothing answers. With
// `fill_backlog` its accept queue is filled so that further connection attempts hang instead.
class SilentListener {
 public:
  explicit SilentListener(bool fill_backlog = false) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, fill_backlog ? 0 : 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (fill_backlog) hangs_ = fill(a);
  }
  ~SilentListener() {
    for (int fd : fillers_) close(fd);
    close(fd_);
  }
  int port() const { return port_; }
  bool connects_hang() const { return hangs_; }

 private:
  bool fill(const sockaddr_in& a) {
    for (int i = 0; i < 8; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 200) == 0) return true;  // this attempt hangs: the queue is full
    }
    return false;
  }
  int fd_ = -1;
  int port_ = 0;
  bool hangs_ = false;
  std::vector<int> fillers_;
};

// ---- fixture -------------------------------------------------------------------------------------

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TestPki();
    http_ = new TestServer(std::make_unique<httplib::Server>());
    https_ = new TestServer(std::make_unique<httplib::SSLServer>(pki_->cert.c_str(), pki_->key.c_str()));
  }
  static void TearDownTestSuite() {
    delete https_;
    delete http_;
    delete pki_;
  }

  // Options whose limits no loaded machine comes near (a TLS handshake under ThreadSanitizer took
  // over 8 s), for the tests whose subject is not a limit.
  static HttpClientOptions patient() {
    HttpClientOptions o;
    o.timeout = std::chrono::minutes(2);
    o.connect_timeout = std::chrono::minutes(2);
    return o;
  }
  static std::shared_ptr<HttpClient> make_client(HttpClientOptions o = patient()) {
    if (o.ca_file.empty()) o.ca_file = pki_->ca;
    auto c = HttpClient::create(std::move(o));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return c.ok() ? *c : nullptr;
  }

  static HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
  }

  static inline testing::TestPki* pki_ = nullptr;
  static inline TestServer* http_ = nullptr;
  static inline TestServer* https_ = nullptr;
};

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBodyWhateverTheStatus) {
  auto client = make_client();
  for (int status : {200, 204, 401, 404, 500, 599}) {
    for (const char* scheme : {"http", "https"}) {
      TestServer& s = std::string(scheme) == "http" ? *http_ : *https_;
      auto r = client->send_blocking(get(s.url(scheme, "/status/" + std::to_string(status))));
      ASSERT_TRUE(r.ok()) << scheme << " " << status << ": " << r.error().description;
      EXPECT_EQ(r.value().status, status);
      EXPECT_EQ(r.value().body, status == 204 ? "" : "body " + std::to_string(status));
      std::vector<std::string> multi;
      for (const auto& h : r.value().headers)
        if (h.name == "x-multi") multi.push_back(h.value);
      EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
      EXPECT_EQ(r.value().header("x-multi"), "one");
    }
  }
}

TEST_F(HttpClientTest, SendsMethodHeadersBodyAndUserAgent) {
  auto client = make_client();
  auto r = client->send_blocking(get(http_->url("http", "/echo")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(http_->last().user_agent, "RorevORU-Linux/0.1.1-alpha");

  HttpRequest put = get(http_->url("http", "/echo"));
  put.method = "PUT";
  put.body = R"({"name":"сервер"})";
  put.headers = {{"Content-Type", "application/json"}, {"x-app-token", "tok"}};
  r = client->send_blocking(put);
  ASSERT_TRUE(r.ok());
  auto seen = http_->last();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, *put.body);
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.token, "tok");

  // The library adds none of its own: no content type on a POST without body, no
  // "Expect: 100-continue" before a large body, no Accept-Encoding anywhere.
  EXPECT_FALSE(seen.has_accept_encoding);
  HttpRequest post = get(http_->url("http", "/echo"));
  post.method = "POST";
  for (const std::optional<std::string>& body :
       {std::optional<std::string>(), std::optional(std::string(2u << 20, 'b'))}) {
    post.body = body;
    r = client->send_blocking(post);
    ASSERT_TRUE(r.ok()) << r.error().description;
    seen = http_->last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, body.value_or(""));
    EXPECT_FALSE(seen.has_content_type);
    EXPECT_FALSE(seen.has_expect);
    EXPECT_FALSE(seen.has_accept_encoding);
  }

  HttpRequest del = get(http_->url("http", "/echo"));
  del.method = "DELETE";
  ASSERT_TRUE(client->send_blocking(del).ok());
  EXPECT_EQ(http_->last().method, "DELETE");
}

TEST_F(HttpClientTest, RefusesInvalidMethodsAndHeaderValues) {
  auto client = make_client();
  HttpRequest bad_method = get(http_->url("http", "/echo"));
  bad_method.method = "GET /x HTTP/1.1\r\nHost: a\r\n\r\nGET";
  HttpRequest bad_header = get(http_->url("http", "/echo"));
  bad_header.headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}};
  for (const auto& req : {bad_method, bad_header}) {
    auto r = client->send_blocking(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::other);
  }
}

TEST_F(HttpClientTest, TimeOutsAndConnectFailuresKeepTheirKind) {
  auto client = make_client();
  SilentListener silent;
  HttpRequest req = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/never");
  req.timeout = 300ms;
  auto r = client->send_blocking(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::timeout) << r.error().description;
  EXPECT_FALSE(r.error().head.has_value());

  r = client->send_blocking(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::connect) << r.error().description;

  // The client's connect time-out applies while the total time-out is still far away.
  SilentListener full(true);
  if (!full.connects_hang()) GTEST_SKIP() << "connection attempts do not hang on this kernel";
  HttpClientOptions o = patient();
  o.connect_timeout = 300ms;
  auto quick = make_client(o);
  r = quick->send_blocking(get("http://127.0.0.1:" + std::to_string(full.port()) + "/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::timeout) << r.error().description;
}

// libcurl reports both as a time-out; the head tells them apart. On a loaded machine the head may
// not arrive within a short time-out, so the time-out grows until the sink has seen the head come
// in before it; every attempt must agree with what the sink saw.
TEST_F(HttpClientTest, TimeOutWhileReadingTheBodyKeepsTheHead) {
  auto client = make_client();
  bool head_seen_in_time = false;
  for (auto timeout = 400ms; !head_seen_in_time && timeout <= 12800ms; timeout *= 2) {
    std::atomic<bool> saw_head{false};
    HttpRequest req = get(http_->url("http", "/stall-body"));
    req.timeout = timeout;
    req.sink = [&](const HttpResponse& head, std::string_view) {
      saw_head = head.status == 401;
      return true;
    };
    auto r = client->send_blocking(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::timeout);
    head_seen_in_time = saw_head;
    ASSERT_EQ(r.error().head.has_value(), head_seen_in_time) << timeout.count();
    if (head_seen_in_time) {
      EXPECT_EQ(r.error().head->status, 401);
      EXPECT_TRUE(r.error().head->body.empty());
    }
  }
  EXPECT_TRUE(head_seen_in_time);
}

TEST_F(HttpClientTest, AUrlIsTakenAsABrowserTakesItAndMustNameItsScheme) {
  auto client = make_client();
  const std::string echo = http_->url("http", "/echo");
  // White space and control characters around it go, and so do tabs and line breaks inside it.
  auto tidy = client->send_blocking(get(" \t" + echo.substr(0, 10) + "\t" + echo.substr(10) + "?n=\n1\r\n"));
  ASSERT_TRUE(tidy.ok()) << tidy.error().description;
  EXPECT_EQ(tidy.value().body, "GET /echo 1");

  // Without "scheme://" libcurl would guess http; nothing is sent.
  const std::string port = std::to_string(http_->port());
  for (const std::string& url :
       {"127.0.0.1:" + port + "/echo?n=2", "localhost:" + port + "/echo?n=3",
        "http:127.0.0.1:" + port + "/echo?n=4", "//127.0.0.1:" + port + "/echo?n=5"}) {
    HttpRequest post = get(url);
    post.method = "POST";
    post.body = "guessed";
    auto r = client->send_blocking(post);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().kind, HttpErrorKind::other) << url;
    EXPECT_EQ(r.error().description, "the URL names no scheme") << url;
  }
  // A NUL would end the URL early for libcurl: the request fails instead of going to a prefix.
  HttpRequest cut = get(http_->url("http", "/echo"));
  cut.url += std::string("\0/other", 7);
  cut.method = "POST";
  auto r = client->send_blocking(cut);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::other);
  EXPECT_EQ(http_->last().method, "GET") << "the tidied request was the last to arrive";
}

TEST_F(HttpClientTest, ErrorTextsNeverQuoteTheUrl) {
  auto client = make_client();
  const std::string secret = "/sub/s3cr3t-token?key=hidden";
  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(closed_port()) + secret, "http://no-such-host.invalid" + secret,
        "ftp://user:pw9secret@127.0.0.1" + secret}) {
    HttpRequest req = get(url);
    req.timeout = 5s;
    auto r = client->send_blocking(req);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().description.empty());
    EXPECT_EQ(r.error().description.find("s3cr3t"), std::string::npos) << r.error().description;
    EXPECT_EQ(r.error().description.find("hidden"), std::string::npos) << r.error().description;
    EXPECT_EQ(r.error().description.find("pw9secret"), std::string::npos) << r.error().description;
  }
}

TEST_F(HttpClientTest, BodyCapFailsClearlyAboveItAndPassesAtIt) {
  auto client = make_client();
  for (const char* path : {"/big", "/big-chunked"}) {  // declared length, then none
    HttpRequest req = get(http_->url("http", path));
    req.max_body = 99999;
    auto r = client->send_blocking(req);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().kind, HttpErrorKind::too_large) << path;
    EXPECT_NE(r.error().description.find("99999"), std::string::npos);
    ASSERT_TRUE(r.error().head) << path << ": the head is known before the body fails";
    EXPECT_EQ(r.error().head->status, 200);

    req.max_body = 100000;
    r = client->send_blocking(req);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().description;
    EXPECT_EQ(r.value().body.size(), 100000u);
  }
}

TEST_F(HttpClientTest, StreamsTheBodyToASink) {
  auto client = make_client();
  std::string received;
  std::optional<std::uint64_t> declared;
  long status_seen = 0;
  HttpRequest req = get(https_->url("https", "/big"));
  req.sink = [&](const HttpResponse& head, std::string_view chunk) {
    status_seen = head.status;
    declared = head.content_length();
    received.append(chunk);
    return true;
  };
  auto r = client->send_blocking(req);
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(r.value().status, 200);
  EXPECT_TRUE(r.value().body.empty());
  EXPECT_EQ(received, std::string(100000, 'x'));
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(declared, 100000u);

  // The cap also bounds a streamed body; a sink that refuses stops the transfer.
  req.max_body = 50000;
  received.clear();
  r = client->send_blocking(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::too_large);
  req.max_body = kDefaultMaxBody;
  req.sink = [](const HttpResponse&, std::string_view) { return false; };
  r = client->send_blocking(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::other);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  auto client = make_client();
  const fs::path file = pki_->dir / "plain.txt";
  std::ofstream(file) << "local file";
  for (const std::string& url :
       {"file://" + file.string(), std::string("ftp://127.0.0.1/x"), std::string("gopher://127.0.0.1/x")}) {
    auto r = client->send_blocking(get(url));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().kind, HttpErrorKind::other);
  }
  // A redirect to another scheme is refused when following; unfollowed it is just an answer.
  http_->redirect_target = "file://" + file.string();
  HttpRequest req = get(http_->url("http", "/redirect"));
  req.follow_redirects = true;
  auto r = client->send_blocking(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::other);
  EXPECT_NE(r.error().description.find("refused"), std::string::npos);
  req.follow_redirects = false;
  r = client->send_blocking(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, 302);
  EXPECT_EQ(r.value().header("location"), http_->redirect_target);
}

TEST_F(HttpClientTest, RedirectsKeepSensitiveHeadersOnTheOrigin) {
  auto client = make_client();
  HttpRequest req = get(http_->url("http", "/redirect"));
  req.follow_redirects = true;
  req.headers = {{"x-app-token", "secret-token", true}, {"x-plain", "kept"}};

  http_->redirect_target = "/echo?n=same";  // relative, same origin
  auto r = client->send_blocking(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().body, "GET /echo same");
  EXPECT_EQ(http_->last().token, "secret-token");

  http_->redirect_target = https_->url("https", "/echo?n=other");  // another origin
  r = client->send_blocking(req);
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(r.value().body, "GET /echo other");
  EXPECT_EQ(https_->last().token, "");
  EXPECT_EQ(https_->last().plain, "kept");

  // Once dropped, they stay dropped when the chain comes back: A -> B -> A.
  http_->redirect_target = https_->url("https", "/redirect");
  https_->redirect_target = http_->url("http", "/echo?n=back");
  r = client->send_blocking(req);
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(r.value().body, "GET /echo back");
  EXPECT_EQ(http_->last().token, "");
  EXPECT_EQ(http_->last().plain, "kept");
}

TEST_F(HttpClientTest, RedirectsChangeTheMethodByTheirStatus) {
  auto client = make_client();
  HttpRequest req = get("");
  req.follow_redirects = true;
  req.method = "POST";
  req.body = "payload";
  http_->redirect_target = "/echo";
  // 301, 302 and 303 turn a POST into a GET without body; 307 and 308 keep both.
  for (auto [code, method, body] :
       {std::tuple{301, "GET", ""}, std::tuple{302, "GET", ""}, std::tuple{303, "GET", ""},
        std::tuple{307, "POST", "payload"}, std::tuple{308, "POST", "payload"}}) {
    req.url = http_->url("http", "/redirect?code=" + std::to_string(code));
    auto r = client->send_blocking(req);
    ASSERT_TRUE(r.ok()) << code << ": " << r.error().description;
    EXPECT_EQ(r.value().body, std::string(method) + " /echo") << code;
    EXPECT_EQ(http_->last().method, method) << code;
    EXPECT_EQ(http_->last().body, body) << code;
  }
}

TEST_F(HttpClientTest, TenRedirectsAreFollowedAndTheEleventhRefused) {
  auto client = make_client();
  for (auto [hops, followed] : {std::pair{10, true}, std::pair{11, false}}) {
    HttpRequest req = get(http_->url("http", "/chain/" + std::to_string(hops)));
    req.follow_redirects = true;
    auto r = client->send_blocking(req);
    ASSERT_EQ(r.ok(), followed) << hops;
    if (followed) {
      EXPECT_EQ(r.value().body, "end");
    } else {
      EXPECT_EQ(r.error().description, "too many redirects");
    }
  }
}

TEST_F(HttpClientTest, AFollowedRedirectsBodyIsCappedAndNeverReachesTheSink) {
  auto client = make_client();
  http_->redirect_target = "/echo?n=final";
  std::string received;
  HttpRequest req = get(http_->url("http", "/redirect"));
  req.follow_redirects = true;
  req.sink = [&](const HttpResponse&, std::string_view chunk) {
    received.append(chunk);
    return true;
  };
  auto r = client->send_blocking(req);
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(received, "GET /echo final");  // not the redirect's own "moved"

  // A redirect whose body never ends fails on the cap, long before the time-out.
  req = get(http_->url("http", "/redirect-endless"));
  req.follow_redirects = true;
  req.max_body = 200000;
  req.timeout = 60s;
  r = client->send_blocking(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::too_large) << r.error().description;
  EXPECT_EQ(r.error().description, "the answer exceeds 200000 bytes");
}

TEST_F(HttpClientTest, TrailersStayOutOfTheHeadAndAnOversizedHeadHasItsOwnError) {
  auto client = make_client();
  CannedServer trailers(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Trail\r\nConnection: close\r\n\r\n"
      "4\r\nbody\r\n0\r\nX-Trail: late\r\n\r\n");
  auto r = client->send_blocking(get(trailers.url("/t")));
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(r.value().body, "body");
  EXPECT_EQ(r.value().header("trailer"), "X-Trail");
  EXPECT_FALSE(r.value().header("x-trail").has_value());

  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n";
  while (head.size() <= (256u << 10)) head += "X-Fill: " + std::string(1000, 'f') + "\r\n";
  CannedServer oversized(head + "\r\nok");
  r = client->send_blocking(get(oversized.url("/h")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::too_large);
  EXPECT_EQ(r.error().description, "the answer's header block exceeds 262144 bytes");
}

TEST_F(HttpClientTest, TlsIsVerifiedAgainstTheGivenAuthorityOnly) {
  HttpClientOptions system_store = patient();
  system_store.ca_file = "";
  auto strict = HttpClient::create(system_store);
  ASSERT_TRUE(strict.ok());
  auto r = (*strict)->send_blocking(get(https_->url("https", "/status/200")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::tls) << r.error().description;

  // Plain HTTP to the TLS port and TLS to the plain port both fail without a reply.
  auto client = make_client();
  r = client->send_blocking(get(http_->url("https", "/status/200")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::tls) << r.error().description;

  // A certificate from the trusted authority, but for another host name.
  TestServer other_host(std::make_unique<httplib::SSLServer>(pki_->other_cert.c_str(), pki_->key.c_str()));
  r = client->send_blocking(get(other_host.url("https", "/status/200")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::tls) << r.error().description;

  HttpClientOptions missing;
  missing.ca_file = (pki_->dir / "absent.pem").string();
  auto broken = HttpClient::create(missing);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("http client: ")) << broken.error();
}

TEST_F(HttpClientTest, ProxyEnvironmentIsIgnored) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* n : names) setenv(n, dead.c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  auto client = make_client();
  auto plain = client->send_blocking(get(http_->url("http", "/status/200")));
  auto tls = client->send_blocking(get(https_->url("https", "/status/200")));
  for (const char* n : names) unsetenv(n);
  ASSERT_TRUE(plain.ok()) << plain.error().description;
  ASSERT_TRUE(tls.ok()) << tls.error().description;
  EXPECT_EQ(plain.value().status, 200);
  EXPECT_EQ(tls.value().status, 200);
}

TEST_F(HttpClientTest, ConcurrentBlockingRequestsFromManyThreads) {
  auto client = make_client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const std::string n = std::to_string(t) + "-" + std::to_string(i);
        TestServer& s = i % 2 ? *https_ : *http_;
        auto r = client->send_blocking(get(s.url(i % 2 ? "https" : "http", "/echo?n=" + n)));
        if (r.ok() && r.value().body == "GET /echo " + n) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8 * 15);
}

// Established client connections of this machine to `port` (the client's side: the remote end is
// the port), from the kernel's table.
int established_to(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (state == "01" && colon != std::string::npos &&
        std::stoi(remote.substr(colon + 1), nullptr, 16) == port)
      ++n;
  }
  return n;
}

TEST_F(HttpClientTest, IdleConnectionsKeptForReuseAreBounded) {
  auto client = make_client();
  constexpr int kAtOnce = 100;
  GatheringServer server(kAtOnce);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i) {
    threads.emplace_back([&] {
      auto r = client->send_blocking(get(server.url()));
      if (r.ok() && r.value().body == "ok") ++good;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kAtOnce);
  // The server keeps all of them open: what stays established is what the client kept.
  EXPECT_TRUE(testing::eventually([&] { return established_to(server.port()) == kMaxIdleConnections; }))
      << established_to(server.port());
}

TEST_F(HttpClientTest, AwaitedRequestsRunOffTheIoThreadsAndResumeOnThem) {
  auto client = make_client();
  boost::asio::io_context io;
  std::mutex m;
  std::set<std::thread::id> io_threads, resumed_on;
  std::atomic<int> good{0};
  for (int i = 0; i < 12; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          const std::string n = std::to_string(i);
          auto r = co_await client->send(get(http_->url("http", "/echo?n=" + n)));
          std::lock_guard lock(m);
          resumed_on.insert(std::this_thread::get_id());
          if (r.ok() && r.value().body == "GET /echo " + n) ++good;
        },
        boost::asio::detached);
  }
  std::vector<std::thread> runners;
  for (int t = 0; t < 2; ++t) {
    runners.emplace_back([&] {
      {
        std::lock_guard lock(m);
        io_threads.insert(std::this_thread::get_id());
      }
      io.run();
    });
  }
  for (auto& th : runners) th.join();
  EXPECT_EQ(good.load(), 12);
  for (auto id : resumed_on) EXPECT_TRUE(io_threads.count(id));
}

TEST_F(HttpClientTest, CancellingAnAwaitedRequestCompletesAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto client = make_client();
  SilentListener silent;
  boost::asio::io_context io;
  HttpRequest req = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/never");
  // Only the cancellation can end it: a request that waited for its transfer would hang the test.
  req.timeout = std::chrono::hours(1);
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<int> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
        auto which = co_await (client->send(req) || timer.async_wait(boost::asio::use_awaitable));
        co_return which.index() == 1 ? 1 : 0;
      },
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), 1);
}

TEST_F(HttpClientTest, OnTheRuntimesLoopRequestsRunTogetherAndCancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  Runtime rt(2, 1);
  rt.start();
  HttpClientOptions o = patient();
  o.executor = rt.executor();
  auto client = make_client(o);
  EXPECT_FALSE(client->options().executor);  // no copy kept

  std::atomic<int> good{0}, on_worker{0};
  constexpr int kCount = 16;
  for (int i = 0; i < kCount; ++i) {
    rt.spawn([&, i]() -> boost::asio::awaitable<void> {
      const std::string n = std::to_string(i);
      TestServer& s = i % 2 ? *https_ : *http_;
      auto r = co_await client->send(get(s.url(i % 2 ? "https" : "http", "/echo?n=" + n)));
      if (rt.in_worker()) ++on_worker;
      if (r.ok() && r.value().body == "GET /echo " + n) ++good;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return good.load() == kCount; })) << good.load();
  EXPECT_TRUE(testing::eventually([&] { return on_worker.load() == kCount; }));

  // From a thread outside the runtime the blocking form works too.
  auto r = client->send_blocking(get(http_->url("http", "/echo?n=blocking")));
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(r.value().body, "GET /echo blocking");

  SilentListener silent;
  HttpRequest never = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/never");
  never.timeout = 30s;
  const int which = rt.block_on([&]() -> boost::asio::awaitable<int> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
    auto v = co_await (client->send(never) || timer.async_wait(boost::asio::use_awaitable));
    co_return static_cast<int>(v.index());
  }());
  EXPECT_EQ(which, 1);
}

// The runtime is destroyed while requests wait for their answers; the answers come afterwards.
// Nothing may reach the destroyed io_context (AddressSanitizer checks), the waiting tasks go with
// the runtime, and a client on the runtime's loop refuses further requests.
TEST_F(HttpClientTest, DestroyingTheRuntimeWithRequestsInFlightIsClean) {
  for (bool on_runtime : {true, false}) {
    TestServer server(std::make_unique<httplib::Server>());
    auto rt = std::make_unique<Runtime>(2, 1);
    rt->start();
    HttpClientOptions o = patient();
    if (on_runtime) o.executor = rt->executor();
    auto client = make_client(o);
    auto alive = std::make_shared<int>(0);
    constexpr int kInFlight = 6;
    for (int i = 0; i < kInFlight; ++i) {
      rt->spawn([&client, &server, alive]() -> boost::asio::awaitable<void> {
        HttpRequest req = get(server.url("http", "/hold"));
        req.timeout = 30s;
        co_await client->send(req);
        (void)alive;
      });
    }
    ASSERT_TRUE(testing::eventually([&] { return server.held() == kInFlight; })) << on_runtime;
    rt.reset();
    EXPECT_EQ(alive.use_count(), 1) << on_runtime;
    server.release_held();

    auto r = client->send_blocking(get(http_->url("http", "/echo?n=after")));
    if (on_runtime) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, HttpErrorKind::cancelled);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().description;
      EXPECT_EQ(r.value().body, "GET /echo after");
    }
    client.reset();
  }
}

}  // namespace
}  // namespace rvpn
