/*
 * Checks how core_api_request builds requests to the core's control API and how network_error_text
 * words failures. ControlApi runs a cpp-httplib server on a loopback port in its own thread. It
 * answers its three routes only when the bearer secret matches, and it stores what the PUT and
 * delay routes received. The tests send through one shared HttpClient with send_blocking. The
 * failure test uses raw sockets to make refused, silent and hanging connections, so the client
 * returns each kind of error.
 */
#include "engine/core_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core_interface.h"
#include "net/http_text.h"

// The test servers' library is not built with ThreadSanitizer, so the synchronisation inside it is
// invisible to the sanitizer: reports from within it concern the test servers, never the client.
// The last line is the runtime's own suppression, which this definition replaces.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\nrace:libcpp-httplib.so\n"
         "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}

namespace rvpn {
namespace {

using namespace std::chrono_literals;

// The secret the fake server requires; requests built with any other value get 401.
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// A stand-in for the core's control API: checks the bearer secret like the core does.
class ControlApi {
 public:
  ControlApi() {
    // Returns true only for the exact header Bearer plus kSecret; otherwise it writes a 401 JSON
    // reply and the handler returns without touching the stored fields.
    auto authorised = [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") == "Bearer " + kSecret) return true;
      res.status = 401;
      res.set_content(R"({"message":"Unauthorized"})", "application/json");
      return false;
    };
    svr_.Get("/connections", [authorised](const httplib::Request& req, httplib::Response& res) {
      if (authorised(req, res))
        res.set_content(R"({"downloadTotal":10,"uploadTotal":5,"connections":[]})", "application/json");
    });
    // Stores the raw request body and answers 204 with no content.
    svr_.Put("/proxies/proxy", [this, authorised](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req, res)) return;
      body_ = req.body;
      res.status = 204;
    });
    // The capture is the proxy key between /proxies/ and /delay; the url query parameter is stored
    // alongside, both as the server library hands them over.
    svr_.Get(R"(/proxies/([^/]+)/delay)",
             [this, authorised](const httplib::Request& req, httplib::Response& res) {
               if (!authorised(req, res)) return;
               key_ = req.matches[1];
               url_ = req.get_param_value("url");
               res.set_content(R"({"delay":42})", "application/json");
             });
    svr_.set_keep_alive_timeout(1);  // so that stopping does not wait long for idle connections
    // Binding before the thread starts makes port() valid once the constructor returns, and the
    // wait for is_running keeps the first request from arriving before the server listens.
    port_ = static_cast<std::uint16_t>(svr_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ControlApi() {
    // stop ends listen_after_bind in the server thread, which join then waits for.
    svr_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string body_, key_, url_;  // written by the server thread before it answers

 private:
  httplib::Server svr_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The port is zero, so a bind with this address takes any free loopback port.
sockaddr_in loopback() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Reads back the port the kernel assigned, converted from network byte order.
std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// One client with default options, created on the first call and shared by every test here.
std::shared_ptr<HttpClient> client() {
  static auto c = *HttpClient::create({});
  return c;
}

TEST(CoreApiRequest, AddressesLoopbackWithTheBearerSecretAndEightSeconds) {
  // Port 19190 and the connections path give the loopback URL; the only header is Authorization,
  // marked sensitive; the time-out is 8000 ms; there is no body and redirects are not followed.
  const HttpRequest req = core_api_request(19190, kSecret, "GET", core::kPathConnections);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "http://127.0.0.1:19190/connections");
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].name, "Authorization");
  EXPECT_EQ(req.headers[0].value, "Bearer " + kSecret);
  EXPECT_TRUE(req.headers[0].sensitive);
  EXPECT_EQ(req.timeout, 8000ms);
  EXPECT_FALSE(req.body.has_value());
  EXPECT_FALSE(req.follow_redirects);
}

TEST(CoreApiRequest, TalksToTheControlApi) {
  ControlApi api;
  auto r = client()->send_blocking(core_api_request(api.port(), kSecret, "GET", "/connections"));
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(r.value().status, 200);
  EXPECT_EQ(r.value().body, R"({"downloadTotal":10,"uploadTotal":5,"connections":[]})");

  // The body is set after the request is built; the server receives it byte for byte and answers
  // 204.
  HttpRequest put = core_api_request(api.port(), kSecret, "PUT", core::kPathProxySelector);
  put.body = R"({"name":"de-1"})";
  r = client()->send_blocking(put);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, 204);
  EXPECT_EQ(api.body_, *put.body);

  // A Cyrillic key reaches the core as its own UTF-8 bytes.
  const std::string url = "https://www.gstatic.com/generate_204";
  // delay_path puts the key into the path so that the server's capture yields the original UTF-8
  // text.
  r = client()->send_blocking(
      core_api_request(api.port(), kSecret, "GET", core::delay_path("Германия №1", url)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().body, R"({"delay":42})");
  EXPECT_EQ(api.key_, "Германия №1");
  EXPECT_EQ(api.url_, url);
}

TEST(CoreApiRequest, AWrongSecretIsAReplyNotAnError) {
  ControlApi api;
  // A wrong secret still gets an HTTP answer, so the result is a successful reply with status 401
  // and its body, not an error.
  auto r = client()->send_blocking(
      core_api_request(api.port(), "ffffffffffffffffffffffffffffffff", "GET", "/connections"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, 401);
  EXPECT_EQ(r.value().body, R"({"message":"Unauthorized"})");
}

TEST(NetworkErrorText, WordsEachKindOfFailure) {
  const struct {
    HttpErrorKind kind;
    const char* text;
  } cases[] = {
      {HttpErrorKind::timeout, "Сервер не ответил вовремя. Проверьте интернет."},
      {HttpErrorKind::connect, "Нет соединения с сервером. Проверьте интернет."},
      {HttpErrorKind::tls, "Нет соединения с сервером. Проверьте интернет."},
      {HttpErrorKind::too_large, "Ошибка сети: the answer exceeds 10 bytes"},
      {HttpErrorKind::other, "Ошибка сети: the answer exceeds 10 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_error_text(HttpError{c.kind, "the answer exceeds 10 bytes", std::nullopt}), c.text);
  }
}

TEST(NetworkErrorText, RealFailuresGetTheirTexts) {
  // Nothing listens: the connection is refused.
  const int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback();
  // Binding to port zero takes a free port and closing the socket frees it again, so a connect
  // there finds nothing listening and is refused.
  bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const std::uint16_t closed_port = port_of(closed);
  close(closed);
  auto r = client()->send_blocking(core_api_request(closed_port, kSecret, "GET", "/connections"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(network_error_text(r.error()), "Нет соединения с сервером. Проверьте интернет.");

  // A core that accepts but never answers runs into the request's time-out.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  a = loopback();
  bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Backlog 0: a connection can still enter the queue, but nothing accepts or answers it, so the
  // 300 ms request time-out ends the wait.
  listen(silent, 0);
  HttpRequest req = core_api_request(port_of(silent), kSecret, "GET", "/connections");
  req.timeout = 300ms;
  r = client()->send_blocking(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(network_error_text(r.error()), "Сервер не ответил вовремя. Проверьте интернет.");

  // With its accept queue now full, a further connection attempt hangs: a connect that runs out
  // of time is a time-out, not a connection failure.
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  a.sin_port = htons(port_of(silent));
  // filler and probe are non-blocking connects; if probe is still not writable after 200 ms,
  // connects to this port hang.
  connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{probe, POLLOUT, 0};
  const bool hangs = poll(&p, 1, 200) == 0;
  if (hangs) {
    HttpClientOptions o;
    o.connect_timeout = 300ms;
    // Only the connect time-out is shortened here, so the failure must come from the connect and
    // its kind must be timeout.
    auto quick = *HttpClient::create(o);
    r = quick->send_blocking(core_api_request(port_of(silent), kSecret, "GET", "/connections"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::timeout) << r.error().description;
    EXPECT_EQ(network_error_text(r.error()), "Сервер не ответил вовремя. Проверьте интернет.");
  }
  close(probe);
  close(filler);
  close(silent);

  // Anything else: the library's description after the prefix.
  r = client()->send_blocking(core_api_request(1, kSecret, "GET", " broken path"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(network_error_text(r.error()), "Ошибка сети: " + r.error().description);
  EXPECT_FALSE(r.error().description.empty());
  // The skip comes last so that every other check has already run; it only marks that the hanging
  // case was not exercised.
  if (!hangs) GTEST_SKIP() << "connection attempts do not hang on this kernel";
}

}  // namespace
}  // namespace rvpn
