/*
 * Tests api_request against a fake HTTPS server whose certificate authority the client trusts. It
 * checks the headers and body sent, how each status and body map to a value or an error text, how
 * a cut-off answer differs from a silent one, and that failed connections and unsafe tokens never
 * reach the server. It also tests http_status_text and the limits of parse_network_json and
 * read_network_json: nesting depth, trailing bytes, invalid UTF-8 and value count. Each call
 * builds a fresh client through the fixture and runs the coroutine to completion.
 */
#include "backend/backend_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "../backend_fixture.h"
#include "fake_backend.h"
#include "net/http_text.h"
#include "net/network_json.h"

namespace rvpn {
namespace {

using testing::BackendTest;
using testing::Reply;
using namespace std::chrono_literals;

// Each client trusts only the fake back end's certificate authority, and its total and connect
// time-outs both equal the given limit.
class ApiRequestTest : public BackendTest {
 protected:
  std::shared_ptr<HttpClient> client(std::chrono::milliseconds timeout = 20s) {
    HttpClientOptions o;
    o.ca_file = backend_->ca_file();
    o.timeout = timeout;
    // The handshake, which a loaded machine can make slow, is bounded by the request's own limit.
    o.connect_timeout = timeout;
    auto c = HttpClient::create(o);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // The request braces hold method, path, token and body in that order; the origin always comes
  // from the fixture.
  Result<nlohmann::json> call(ApiRequest req, std::chrono::milliseconds timeout = 20s) {
    auto c = client(timeout);
    return run(api_request(*c, env_.origin, std::move(req)));
  }
};

TEST_F(ApiRequestTest, HeadersAddressAndBody) {
  backend_->set("/app/api/desktop/routing", Reply::json({{"ok", true}}));
  // An empty token is expected to send no x-app-token header at all.
  auto r = call({"GET", "/app/api/desktop/routing", "", {}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, nlohmann::json({{"ok", true}}));
  auto seen = backend_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/app/api/desktop/routing");
  EXPECT_TRUE(seen[0].https);
  EXPECT_EQ(seen[0].header("x-app-platform"), "linux");
  EXPECT_EQ(seen[0].header("x-app-token"), std::nullopt) << "no token, no header";
  EXPECT_EQ(seen[0].header("user-agent"), "RorevORU-Linux/0.1.1-alpha");

  backend_->set("/app/api/desktop/visit", Reply::json(nullptr, 204));
  // The body keys come out sorted, since nlohmann::json's default object orders its keys, and the
  // non-ASCII text is sent unescaped.
  r = call({"POST", "/app/api/desktop/visit", "tok-123", nlohmann::json{{"z", 1}, {"a", "ы"}}});
  ASSERT_TRUE(r.ok()) << r.error();
  seen = backend_->requests_to("/app/api/desktop/visit");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("x-app-token"), "tok-123");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":"ы","z":1})");

  // A POST without a body (sign-out): an empty body and no content type.
  backend_->set("/app/api/desktop/logout", Reply::json(nullptr, 200));
  r = call({"POST", "/app/api/desktop/logout", "tok", {}});
  ASSERT_TRUE(r.ok()) << r.error();
  seen = backend_->requests_to("/app/api/desktop/logout");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
}

TEST_F(ApiRequestTest, StatusMapping) {
  struct Case {
    Reply reply;
    std::optional<nlohmann::json> value;  // success with this value
    std::string error;
  };
  const std::string html = "<html><body>oops</body></html>";
  // On 401 the error is "unauthorized" whatever the body. For any other non-2xx status, a
  // non-empty string "error" field becomes the error; otherwise the text is built from
  // http_status_text plus a final dot. A 2xx gives the parsed JSON, or null when the body is
  // empty, not JSON, or has text after the value; a leading byte order mark is skipped.
  const Case cases[] = {
      {Reply::json({{"sub_url", "x"}}), nlohmann::json{{"sub_url", "x"}}, ""},
      {Reply::json({{"error", "нет"}}, 401), std::nullopt, "unauthorized"},
      {Reply::text("", 401), std::nullopt, "unauthorized"},
      {Reply::json({{"error", "Устройство заблокировано"}}, 403), std::nullopt, "Устройство заблокировано"},
      {Reply::json({{"error", ""}}, 403), std::nullopt, "Сервер ответил 403 Forbidden."},
      {Reply::json({{"error", 5}}, 403), std::nullopt, "Сервер ответил 403 Forbidden."},
      {Reply::json({{"message", "x"}}, 403), std::nullopt, "Сервер ответил 403 Forbidden."},
      {Reply::json({"error", "x"}, 403), std::nullopt, "Сервер ответил 403 Forbidden."},
      {Reply::text(html, 500), std::nullopt, "Сервер ответил 500 Internal Server Error."},
      {Reply::text("", 502), std::nullopt, "Сервер ответил 502 Bad Gateway."},
      {Reply::text("", 599), std::nullopt, "Сервер ответил 599 <unknown status code>."},
      {Reply::text("", 404), std::nullopt, "Сервер ответил 404 Not Found."},
      {Reply::text("", 302).header("Location", "/elsewhere"), std::nullopt, "Сервер ответил 302 Found."},
      {Reply::text("", 204), nlohmann::json(nullptr), ""},
      {Reply::text("plain words", 200), nlohmann::json(nullptr), ""},
      {Reply::text("\xEF\xBB\xBF[1]", 200), nlohmann::json{1}, ""},
      {Reply::text("{\"a\":1} {}", 201), nlohmann::json(nullptr), ""},
      // A NUL byte does not end the answer: what follows the value makes it no JSON.
      {Reply::text(std::string("{\"sub_url\":\"https://x\"}\0garbage", 31), 200), nlohmann::json(nullptr),
       ""},
      {Reply::text(std::string("{\"error\":\"x\"}\0", 14), 403), std::nullopt,
       "Сервер ответил 403 Forbidden."},
  };
  for (const auto& c : cases) {
    backend_->reset();
    backend_->set("/app/api/desktop/me", c.reply);
    auto r = call({"GET", "/app/api/desktop/me", "t", {}});
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.reply.status << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.reply.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.reply.status;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The 302 pointed at /elsewhere, and no request reached it, so the client stopped at the 302.
  EXPECT_TRUE(backend_->requests_to("/elsewhere").empty()) << "redirects are not followed";
}

// A body cut off after the head is treated like an unreadable body: null on 200, the status text
// on 403. Only a missing head becomes the time-out error.
TEST_F(ApiRequestTest, BodyFailureAfterTheHeadIsNullButNoHeadIsATimeout) {
  Reply stalled_ok = Reply::json({{"a", std::string(100, 'x')}});
  // The fake server stalls after the first 10 bytes until released.
  stalled_ok.stall_after_bytes = 10;
  backend_->set("/app/api/desktop/me", stalled_ok);
  // The body is cut short once its request is in: a time-out could come before the head on a busy
  // machine.
  auto cut_after_arrival = [this](const char* path) {
    // Waits until the request is recorded, then releases the stall so the answer ends early; the
    // thread is joined right after the call.
    return std::thread([this, path] {
      if (backend_->wait_for_requests(path, 1)) backend_->release_stalls();
    });
  };
  std::thread cut = cut_after_arrival("/app/api/desktop/me");
  auto r = call({"GET", "/app/api/desktop/me", "", {}});
  cut.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());

  Reply stalled_forbidden = Reply::json({{"error", "cut off"}}, 403);
  stalled_forbidden.stall_after_bytes = 3;
  backend_->set("/app/api/desktop/version", stalled_forbidden);
  cut = cut_after_arrival("/app/api/desktop/version");
  r = call({"GET", "/app/api/desktop/version", "", {}});
  cut.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Сервер ответил 403 Forbidden.");

  // An answer that declares a body over the cap still has a head: 401 keeps its own verdict and a
  // success is an unreadable body (null), not a network failure.
  for (int status : {401, 200}) {
    // One byte over kMaxApiAnswerBytes and stalled after one byte; the 60 s limit keeps a slow
    // machine from turning the case into a time-out.
    Reply oversized = Reply::text(std::string(kMaxApiAnswerBytes + 1, 'x'), status);
    oversized.stall_after_bytes = 1;
    backend_->set("/app/api/desktop/me", oversized);
    r = call({"GET", "/app/api/desktop/me", "", {}}, 60s);
    backend_->release_stalls();
    if (status == 401) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "unauthorized");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->is_null());
    }
  }

  Reply silent;
  silent.stall_before_head = true;
  backend_->set("/app/api/desktop/routing", silent);
  // Nothing arrives, so half a second suffices, and the result must be the time-out text rather
  // than the no-connection one.
  r = call({"GET", "/app/api/desktop/routing", "", {}}, 500ms);
  backend_->release_stalls();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Сервер не ответил вовремя. Проверьте интернет.");
}

TEST_F(ApiRequestTest, TransportFailuresAndUnsafeTokens) {
  // Binds an ephemeral loopback port to learn a free number, then closes it, so the connection
  // below is expected to be refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  auto c = client();
  auto r = run(api_request(*c, "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                           {"GET", "/app/api/desktop/me", "", {}}));
  ASSERT_FALSE(r.ok());
  // A refused connection maps to its own text, distinct from the time-out text.
  EXPECT_EQ(r.error(), "Нет соединения с сервером. Проверьте интернет.");

  // Tokens holding CR LF, NUL or tab are refused locally with a network-error text, before any
  // byte is sent.
  for (const std::string& token :
       {std::string("a\r\nx-evil: 1"), std::string("a\0b", 3), std::string("tab\there")}) {
    r = call({"GET", "/app/api/desktop/me", token, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Ошибка сети: ")) << r.error();
  }
  EXPECT_TRUE(backend_->requests().empty()) << "an unsafe token is never sent";
}

// Known codes get their reason phrase; unknown ones, even in a known class such as 299, get
// "<unknown status code>".
TEST(HttpStatusText, ReasonPhrases) {
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(403), "403 Forbidden");
  EXPECT_EQ(http_status_text(502), "502 Bad Gateway");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

TEST(ParseNetworkJson, DepthLimitAndGarbage) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Values nested exactly kMaxNetworkJsonDepth deep are kept; one level deeper, or far deeper,
  // gives null instead of failing, as do empty text and invalid UTF-8.
  EXPECT_TRUE(parse_network_json(nested(kMaxNetworkJsonDepth)).is_array());
  EXPECT_TRUE(parse_network_json(nested(kMaxNetworkJsonDepth + 1)).is_null());
  EXPECT_TRUE(parse_network_json(nested(100000)).is_null());
  EXPECT_TRUE(parse_network_json("").is_null());
  EXPECT_TRUE(parse_network_json("{\"a\":\"\xFF\"}").is_null());
  // Whitespace around the value is allowed.
  EXPECT_EQ(parse_network_json(" {\"a\":[1,2]} "), nlohmann::json({{"a", {1, 2}}}));
  // Anything after the value, whether NUL alone, NUL plus bytes, or plain text, makes
  // parse_network_json null and read_network_json an error.
  for (const std::string& text :
       {std::string("{\"sub_url\":\"https://x\"}\0garbage", 31),
        std::string("{\"sub_url\":\"https://x\"}\0", 24), std::string("{\"sub_url\":\"https://x\"} x")}) {
    EXPECT_TRUE(parse_network_json(text).is_null()) << text;
    EXPECT_FALSE(read_network_json(text).ok()) << text;
  }
}

// An answer may hold up to the value cap; past it, whatever its size, it is refused as soon as the
// cap is passed rather than built.
TEST(ParseNetworkJson, ReadsAnswersUpToTheValueCap) {
  // A top-level array of count empty objects: count + 1 values when the array itself is included.
  const auto objects = [](std::size_t count) {
    std::string text = "[{}";
    for (std::size_t i = 1; i < count; ++i) text += ",{}";
    return text + "]";
  };
  // kMaxNetworkJsonValues - 1 objects plus the array make exactly the cap, which is still read.
  const nlohmann::json value = parse_network_json(objects(kMaxNetworkJsonValues - 1));  // and the array
  ASSERT_TRUE(value.is_array());
  EXPECT_EQ(value.size(), kMaxNetworkJsonValues - 1);
  EXPECT_EQ(value.back(), nlohmann::json::object());

  // The largest such array that fits kMaxApiAnswerBytes with its closing bracket: each step adds 3
  // bytes, and the loop stops before ",{}" plus "]" would pass the cap.
  std::string at_size_cap = "[{}";
  while (at_size_cap.size() + 4 <= kMaxApiAnswerBytes) at_size_cap += ",{}";
  // Both go past the value cap, the first by one value and the second by far while staying within
  // the byte cap, and both get the same too-many-values error.
  for (const std::string& text : {objects(kMaxNetworkJsonValues), at_size_cap + "]"}) {
    Result<nlohmann::json> over = read_network_json(text);
    ASSERT_FALSE(over.ok());
    EXPECT_TRUE(over.error().starts_with("too many values: more than 65536")) << over.error();
  }
}

}  // namespace
}  // namespace rvpn
