/*
 * Tests fetch_subscription, which checks a subscription link and downloads it with device headers.
 * It decodes plain or base64 bodies into servers and subscription info. It turns statuses,
 * placeholder servers and oversized lists into messages for the user. The device id helpers are
 * checked too. The fetch helper builds a fresh HttpClient that trusts the fake back end's CA and
 * passes a fixed fetch time, so each case stands on its own.
 */
#include "backend/subscription_fetch.h"

#include <gtest/gtest.h>

#include "../backend_fixture.h"
#include "device_id.h"
#include "fake_backend.h"
#include "state_files.h"
#include "subscription.h"
#include "text.h"

namespace rvpn {
namespace {

using testing::BackendTest;
using testing::Reply;
using namespace std::chrono_literals;

const std::string kLinks =
    "vless://11111111-2222-3333-4444-555555555555@a.example:443?security=reality&pbk=K&sid=1"
    "#%F0%9F%87%A9%F0%9F%87%AA%20Germany\n"
    "vless://id@0.0.0.0:1#Placeholder\n"
    "vless://id@b.example:8443?type=xhttp&mode=auto#Germany\n";

class FetchSubscriptionTest : public BackendTest {
 protected:
  Result<Subscription> fetch(std::string link, std::chrono::milliseconds timeout = 20s) {
    HttpClientOptions o;
    o.ca_file = backend_->ca_file();
    o.timeout = timeout;
    auto c = HttpClient::create(o);
    EXPECT_TRUE(c.ok());
    // 1700000000 becomes info.fetched_at.
    return run(fetch_subscription(**c, std::move(link), testing::test_device(), 1700000000));
  }
};

TEST_F(FetchSubscriptionTest, PlainAndBase64BodiesOverHttpsAndHttp) {
  Reply plain = Reply::text(kLinks);
  // Of the two userinfo headers only the first is read, and its non-numeric total reads as 0. The
  // title is base64 after the prefix.
  plain.header("subscription-userinfo", "upload=10; download=20; total=abc; expire=1700000000")
      .header("subscription-userinfo", "upload=99")
      .header("profile-title", "base64:" + base64_encode("Моя подписка"));
  backend_->set("/sub/plain", plain);
  Reply encoded = Reply::text(base64_encode(kLinks));
  backend_->set("/sub/b64", encoded);

  // Query strings are kept, plain HTTP is allowed, and a base64 body parses like the plain one.
  for (const std::string& link : {backend_->https_url("/sub/plain?t=1"), backend_->http_url("/sub/plain"),
                                  backend_->https_url("/sub/b64")}) {
    auto r = fetch(link);
    ASSERT_TRUE(r.ok()) << link << ": " << r.error();
    // The placeholder is dropped, leaving two servers.
    ASSERT_EQ(r->servers.size(), 2u);
    // The second server with the same name gets -2 appended.
    EXPECT_EQ(r->servers[0].key, "germany");
    EXPECT_EQ(r->servers[0].country, "DE");
    EXPECT_EQ(r->servers[0].public_key, "K");
    EXPECT_EQ(r->servers[1].key, "germany-2") << "the placeholder took no key here: it had its own name";
    EXPECT_EQ(r->servers[1].network, "xhttp");
    EXPECT_EQ(r->info.fetched_at, 1700000000);
    EXPECT_EQ(r->info.problem, "");
    if (link.find("plain") != std::string::npos) {
      EXPECT_EQ(r->info.info, (UserInfo{10, 20, 0, 1700000000})) << "the first header value counts";
      EXPECT_EQ(r->info.title, "Моя подписка");
    } else {
      // The base64 route sends no headers, so info and title stay empty.
      EXPECT_EQ(r->info.info, UserInfo{});
      EXPECT_EQ(r->info.title, "");
    }
  }
  const auto seen = backend_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/sub/plain?t=1");
  for (const auto& req : seen) {
    EXPECT_EQ(req.method, "GET");
    // x-hwid is the hash of the test device's machine id.
    EXPECT_EQ(req.header("x-hwid"), device_hwid(testing::test_device().machine_id));
    EXPECT_EQ(req.header("x-device-os"), "Linux");
    EXPECT_EQ(req.header("x-ver-os"), "Debian GNU/Linux 12");
    EXPECT_EQ(req.header("x-device-model"), "box");
    EXPECT_EQ(req.header("accept"), "text/plain, */*");
    EXPECT_EQ(req.header("x-app-platform"), std::nullopt);
    EXPECT_EQ(req.header("x-app-token"), std::nullopt);
  }
}

TEST_F(FetchSubscriptionTest, LinkCheckStatusesAndPlaceholders) {
  backend_->set("/sub/gone", Reply::text("whatever", 404));
  backend_->set("/sub/forbidden", Reply::text("", 403));
  backend_->set("/sub/odd", Reply::text("", 599));
  backend_->set("/sub/limit",
                Reply::text("vless://id@0.0.0.0:1#%F0%9F%87%B7%F0%9F%87%BA%20Лимит%20УСТРОЙСТВ"));
  backend_->set("/sub/ended", Reply::text("vless://id@0.0.0.0:1#Ваша подписка закончилась "));
  backend_->set("/sub/nameless", Reply::text("vless://id@0.0.0.0:1"));
  backend_->set("/sub/empty", Reply::text(""));
  backend_->set("/sub/junk", Reply::text("%%% not a subscription %%%"));
  backend_->set("/sub/moved", Reply::text("", 302).header("Location", backend_->http_url("/sub/final")));
  backend_->set("/sub/final", Reply::text("vless://id@c.example:443#C"));

  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://127.0.0.1/sub", "Это не ссылка. Скопируйте ссылку подписки целиком."},
      {" " + backend_->https_url("/sub/final"), "Это не ссылка. Скопируйте ссылку подписки целиком."},
      {"", "Это не ссылка. Скопируйте ссылку подписки целиком."},
      {"ftp://127.0.0.1/sub", "Это не ссылка. Скопируйте ссылку подписки целиком."},
      {backend_->https_url("/sub/gone"), "Подписка не найдена. Проверьте ссылку."},
      {backend_->https_url("/sub/forbidden"), "Сервер подписки ответил 403 Forbidden."},
      {backend_->https_url("/sub/odd"), "Сервер подписки ответил 599 <unknown status code>."},
      {backend_->https_url("/sub/limit"), "Достигнут лимит устройств"},
      {backend_->https_url("/sub/ended"), "Ваша подписка закончилась"},
      {backend_->https_url("/sub/nameless"), "В подписке нет серверов. Возможно, она закончилась."},
      {backend_->https_url("/sub/empty"), "В подписке нет серверов. Возможно, она закончилась."},
      {backend_->https_url("/sub/junk"), "В подписке нет серверов. Возможно, она закончилась."},
      {backend_->https_url("/sub/moved"), ""},
  };
  for (const auto& [link, error] : cases) {
    auto r = fetch(link);
    if (error.empty()) {
      ASSERT_TRUE(r.ok()) << link << ": " << r.error();
      EXPECT_EQ(r->servers.at(0).host, "c.example");
    } else {
      ASSERT_FALSE(r.ok()) << link;
      EXPECT_EQ(r.error(), error) << link;
    }
  }
  // Nine fetched links plus the redirect target make ten requests; the four refused links make
  // none.
  EXPECT_EQ(backend_->requests().size(), 10u) << "refused links send nothing";
}

// Whatever a subscription is accepted with can be read back from the server list file.
TEST_F(FetchSubscriptionTest, AListTooLargeToKeepIsRefusedWhole) {
  auto links = [](int n, const std::string& name) {
    std::string body;
    for (int i = 0; i < n; ++i) body += "vless://id@h" + std::to_string(i) + ".example:443#" + name + "\n";
    return body;
  };
  // A line that quotes an address in its name still counts as one link, and lines of schemes the
  // parser drops do not count.
  backend_->set("/sub/most",
                Reply::text(links(static_cast<int>(kMaxSubscriptionLinks), "S?spx=vless://a.example/") +
                            "trojan://pw@t.example:443#T\nss://x@s.example:8388#S\n"));
  backend_->set("/sub/more", Reply::text(links(static_cast<int>(kMaxSubscriptionLinks) + 1, "S")));
  // Few links, but each name's control characters take six bytes in the file for three in the link.
  std::string escaped;
  for (int i = 0; i < 3000; ++i) escaped += "%01";
  // 1000 names of 3000 control characters each come to 18,000,000 bytes of escapes at six bytes
  // apiece.
  backend_->set("/sub/wide", Reply::text(links(1000, escaped)));

  auto most = fetch(backend_->https_url("/sub/most"));
  ASSERT_TRUE(most.ok()) << most.error();
  EXPECT_EQ(most->servers.size(), kMaxSubscriptionLinks);
  save_servers(dir_.path(), most->servers);
  // What was accepted saves and loads back at full size.
  EXPECT_EQ(load_servers(dir_.path()).size(), kMaxSubscriptionLinks);

  for (const char* path : {"/sub/more", "/sub/wide"}) {
    auto r = fetch(backend_->https_url(path));
    ASSERT_FALSE(r.ok()) << path;
    // One link over the limit and the wide list get the same text.
    EXPECT_EQ(r.error(), kTooManyServersText) << path;
  }
}

TEST_F(FetchSubscriptionTest, AFailureStatusIsTheAnswerWhateverItsBody) {
  // A 404 whose body stalls: its status is the answer, at once (the time-out is far off).
  Reply stalled = Reply::text(std::string(1000, 'x'), 404);
  stalled.stall_after_bytes = 5;
  backend_->set("/sub/stalled", stalled);
  // One that declares a body over the cap: the status counts, not the size.
  Reply oversized = Reply::text(std::string(kMaxSubscriptionBytes + 1, 'x'), 500);
  oversized.stall_after_bytes = 1;
  backend_->set("/sub/oversized", oversized);
  // 600 s keeps the timeout out of the way, so a quick return shows the status alone decided.
  auto r = fetch(backend_->https_url("/sub/stalled"), 600s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Подписка не найдена. Проверьте ссылку.");
  r = fetch(backend_->https_url("/sub/oversized"), 600s);
  // Lets the fake server finish the stalled replies.
  backend_->release_stalls();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Сервер подписки ответил 500 Internal Server Error.");
}

TEST_F(FetchSubscriptionTest, NetworkFailuresNeverNameTheLink) {
  Reply stalled = Reply::text(kLinks);
  stalled.stall_after_bytes = 20;
  backend_->set("/sub/secret-token-stall", stalled);
  // Stalls after twenty bytes under a 500 ms limit, so the fetch times out.
  auto r = fetch(backend_->https_url("/sub/secret-token-stall"), 500ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Сервер не ответил вовремя. Проверьте интернет.");

  // Port 99999 is out of range, so the address cannot be used.
  r = fetch("https://secret-token.invalid:99999/x");  // begins right but is no valid address
  ASSERT_FALSE(r.ok());
  // Whether the failure is reported as a network error or as no connection, the host name must not
  // appear.
  EXPECT_TRUE(r.error().starts_with("Ошибка сети: ") || r.error().starts_with("Нет соединения")) << r.error();
  EXPECT_EQ(r.error().find("secret-token"), std::string::npos) << r.error();
  r = fetch("http://[::1");
  ASSERT_FALSE(r.ok());
  // A malformed address is not echoed in the error either.
  EXPECT_EQ(r.error().find("[::1"), std::string::npos) << r.error();
}

TEST(DeviceId, HashOfPrefixAndMachineId) {
  // Fixed expected hashes for two ids keep the hash from changing for the same machine.
  EXPECT_EQ(device_hwid("velto"), "b9a083adefa229782228e0b5f151de4c");
  EXPECT_EQ(device_hwid("0123456789abcdef0123456789abcdef"), "db5bdd2d39a59c60be114d9ea74bc47b");
  // A given machine id wins. Otherwise the second source is used when it is valid text, and
  // invalid UTF-8 or no source at all gives the fixed fallback.
  EXPECT_EQ(choose_machine_id("id", "pc"), "id");
  EXPECT_EQ(choose_machine_id(std::nullopt, "pc"), "pc");
  EXPECT_EQ(choose_machine_id(std::nullopt, std::string("p\xFF")), "velto");
  EXPECT_EQ(choose_machine_id(std::nullopt, std::nullopt), "velto");
  EXPECT_EQ(current_device().machine_id, current_device().machine_id) << "stable between downloads";
}

}  // namespace
}  // namespace rvpn
