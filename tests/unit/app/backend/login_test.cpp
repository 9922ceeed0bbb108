/*
 * Tests signing in and out. login_link stores a subscription link as the account. login_telegram
 * posts for a code, opens the bot link through LoginShell, then polls in the background until the
 * server answers ok or the poll limit runs out. logout clears the account and the server list.
 * Each test points the app at the fake back end through env_, seeds state files under data/, and
 * checks memory, files, requests and broadcast state events together.
 */
#include "backend/login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "../../async_test_util.h"
#include "../backend_fixture.h"
#include "fake_backend.h"
#include "state_files.h"

namespace rvpn {
namespace {

using testing::BackendTest;
using testing::Reply;
using namespace std::chrono_literals;

// Base path of the messenger sign-in; polls go to this path plus the escaped code.
constexpr const char* kLogin = "/app/api/desktop/login";
const std::string kLinks = "vless://id@a.example:443#A\nvless://id@b.example:443#B";

class LoginTest : public BackendTest {
 protected:
  // make_app loads its state from this directory, so files saved here before make_app are what the
  // app starts with.
  std::filesystem::path data() const { return dir_.path() / "data"; }

  // A shell whose opener records links and whose window records showings.
  LoginShell shell(Result<void> open_result = Result<void>{}) {
    // open_result is captured by value, so the opener returns the same result on every call.
    return LoginShell{[this, open_result](const std::string& url) {
                        // opened_ is touched only under mu_, because the opener runs inside the
                        // login coroutine while the test thread reads the list.
                        std::lock_guard lock(mu_);
                        opened_.push_back(url);
                        return open_result;
                      },
                      [this] { ++shown_; }};
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<nlohmann::json> login_failures() const {
    std::vector<nlohmann::json> out;
    // Only events named login-failed are kept, and their payload is the text shown to the user.
    for (const auto& [name, payload] : shell_->events())
      if (name == "login-failed") out.push_back(payload);
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> opened_;
  std::atomic<int> shown_{0};
};

TEST_F(LoginTest, LinkSignInStoresTheTrimmedLinkAndReplacesAMessengerAccount) {
  backend_->set("/s/me", Reply::text(kLinks).header("profile-title", "T"));
  save_account(data(), Account{"tok", "https://old.example/s", "Имя", "telegram"});
  auto app = make_app();
  const std::string link = backend_->https_url("/s/me");

  // The surrounding spaces and the CRLF are trimmed before the link is fetched and stored.
  auto r = run(login_link(*app, "  " + link + "\r\n", env_));
  ASSERT_TRUE(r.ok()) << r.error();
  // Signing in by link drops the messenger token and name and sets the kind to link.
  const Account want{"", link, "", "link"};
  EXPECT_EQ(*app->account.try_read(), want);
  EXPECT_EQ(load_account(data()), want);
  EXPECT_EQ(app->servers.try_read()->size(), 2u);
  EXPECT_EQ(load_servers(data()), *app->servers.try_read());
  EXPECT_EQ(app->sub.try_read()->title, "T");
  EXPECT_EQ(load_sub_info(data()), *app->sub.try_read());
  // The whole sign-in sends one state broadcast.
  EXPECT_EQ(state_events(), 1u);
  EXPECT_EQ(backend_->requests_to("/s/me").at(0).target, "/s/me");
}

TEST_F(LoginTest, FailedLinkSignInChangesNothing) {
  backend_->set("/s/limit", Reply::text("vless://id@0.0.0.0:1#HWID limit"));
  const Account before{"tok", "https://old.example/s", "Имя", "telegram"};
  save_account(data(), before);
  auto app = make_app();
  // Whitespace-only input fails before any request. The placeholder server named as a device-limit
  // message fails after the fetch. Both leave the account and the files as they were.
  for (const auto& [url, error] : std::vector<std::pair<std::string, std::string>>{
           {"   ", "Это не ссылка. Скопируйте ссылку подписки целиком."},
           {backend_->https_url("/s/limit"), "Достигнут лимит устройств"}}) {
    auto r = run(login_link(*app, url, env_));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_EQ(*app->account.try_read(), before);
  EXPECT_EQ(load_account(data()), before);
  EXPECT_FALSE(dir_.exists("data/servers.json"));
  EXPECT_EQ(state_events(), 0u);
}

TEST_F(LoginTest, MessengerSignInPollsUntilOk) {
  // The space and the slash are percent-encoded, as poll_path below shows.
  const std::string code = "c0de 1/2";  // must travel as one path segment
  const std::string poll_path = "/app/api/desktop/login/c0de%201%2F2";
  backend_->set(kLogin, Reply::json({{"code", code}, {"bot_url", "tg://resolve?domain=bot&start=x"}}));
  // Queued replies are served in order before the standing reply: pending, a 500, then an
  // upper-case OK that does not count as ok. The fourth poll is the first to succeed.
  backend_->queue(poll_path, Reply::json({{"status", "pending"}}));
  backend_->queue(poll_path, Reply::text("", 500));
  backend_->queue(poll_path, Reply::json({{"status", "OK"}}));
  backend_->set(poll_path, Reply::json({{"status", "ok"},
                                        {"token", "tok-new"},
                                        {"sub_url", backend_->https_url("/s/new")},
                                        {"name", "Telegram User"}}));
  backend_->set("/app/api/desktop/me", Reply::json({{"sub_url", backend_->https_url("/s/new")}}));
  backend_->set("/s/new", Reply::text(kLinks));
  std::shared_ptr<App> app = make_app();
  app->account.try_write()->token = "old-token";

  auto r = run(login_telegram(app, shell(), env_));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(opened(), std::vector<std::string>{"tg://resolve?domain=bot&start=x"});
  const auto login_req = backend_->requests_to(kLogin);
  ASSERT_EQ(login_req.size(), 1u);
  EXPECT_EQ(login_req[0].method, "POST");
  EXPECT_EQ(login_req[0].body, R"({"device":"box","os":"Debian GNU/Linux 12"})");
  EXPECT_EQ(login_req[0].header("x-app-token"), std::nullopt) << "no token, even when one is stored";

  // login_telegram returns once the bot link is open; the window is shown later, when polling
  // succeeds.
  ASSERT_TRUE(testing::eventually([&] { return shown_.load() == 1; }));
  const Account want{"tok-new", backend_->https_url("/s/new"), "Telegram User", "telegram"};
  EXPECT_EQ(*app->account.try_read(), want);
  EXPECT_EQ(load_account(data()), want);
  EXPECT_EQ(app->servers.try_read()->size(), 2u)
      << "the refresh after the sign-in downloaded the subscription";
  // Four polls: pending, 500, OK and the final ok.
  EXPECT_EQ(backend_->requests_to(poll_path).size(), 4u);
  // The follow-up refresh already uses the new token.
  EXPECT_EQ(backend_->requests_to("/app/api/desktop/me").at(0).header("x-app-token"), "tok-new");
  EXPECT_GE(state_events(), 2u);
  EXPECT_TRUE(login_failures().empty());
}

TEST_F(LoginTest, MessengerSignInEndsWithLoginFailed) {
  struct Case {
    std::vector<Reply> polls;  // then the standing reply is pending
    std::size_t requests;
  };
  env_.login_poll_limit = 6;
  // A wait status keeps polling, while denied and expired end it at once. A standing status that
  // is not a string keeps polling up to the limit of six, and two 401s use up two of those six.
  const Case cases[] = {
      {{Reply::json({{"status", "wait"}}), Reply::json({{"status", "denied"}})}, 2},
      {{Reply::json({{"status", "expired"}})}, 1},
      {{}, 6},                                            // the limit
      {{Reply::text("", 401), Reply::text("", 401)}, 6},  // failures count as polls
  };
  for (const auto& c : cases) {
    // Reset the back end and use a fresh RecordingShell, so each case counts only its own polls
    // and failure events.
    backend_->reset();
    shell_ = std::make_shared<testing::RecordingShell>();
    backend_->set(kLogin, Reply::json({{"code", "abc"}, {"bot_url", "https://t.example/bot"}}));
    for (const auto& p : c.polls) backend_->queue("/app/api/desktop/login/abc", p);
    backend_->set("/app/api/desktop/login/abc", Reply::json({{"status", 5}}));
    std::shared_ptr<App> app = make_app();
    // The command itself succeeds, and the failure arrives later as one login-failed event.
    ASSERT_TRUE(run(login_telegram(app, shell(), env_)).ok());
    ASSERT_TRUE(testing::eventually([&] { return login_failures().size() == 1; }));
    EXPECT_EQ(login_failures()[0], nlohmann::json("Вход не подтверждён. Попробуйте ещё раз."));
    EXPECT_EQ(backend_->requests_to("/app/api/desktop/login/abc").size(), c.requests);
    EXPECT_EQ(*app->account.try_read(), Account{});
  }
  EXPECT_EQ(shown_.load(), 0);
}

TEST_F(LoginTest, MessengerSignInCommandErrors) {
  struct Case {
    Reply reply;
    std::string error;
  };
  // Each row maps a login reply to the error returned. A 404 with no error field and this 400
  // whose error text mentions 404 both give the not-enabled text. A 404 with an error field
  // returns that field, other statuses name the status, and a body without a string code or
  // without bot_url is refused.
  const Case cases[] = {
      {Reply::text("", 404), "Вход через Telegram на сервере пока не включён. Войдите по ссылке подписки."},
      {Reply::json({{"error", "код 404 недоступен"}}, 400),
       "Вход через Telegram на сервере пока не включён. Войдите по ссылке подписки."},
      {Reply::json({{"error", "Вход выключен"}}, 404), "Вход выключен"},
      {Reply::text("", 503), "Сервер ответил 503 Service Unavailable."},
      {Reply::text("not json"), "Сервер не дал код входа"},
      {Reply::json({{"code", 5}, {"bot_url", "x"}}), "Сервер не дал код входа"},
      {Reply::json({{"code", "abc"}}), "Сервер не дал ссылку на бота"},
  };
  std::shared_ptr<App> app = make_app();
  for (const auto& c : cases) {
    backend_->reset();
    backend_->set(kLogin, c.reply);
    auto r = run(login_telegram(app, shell(), env_));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // None of these replies reached the opener.
  EXPECT_TRUE(opened().empty());

  // An opener that refuses: its text, and no poll.
  backend_->reset();
  // Empty strings still pass as a code and a bot link, so the opener is called with an empty URL.
  backend_->set(kLogin, Reply::json({{"code", ""}, {"bot_url", ""}}));
  auto r = run(login_telegram(app, shell(Error{"Не удалось открыть ссылку"}), env_));
  ASSERT_FALSE(r.ok());
  // The opener's error text is returned as it is.
  EXPECT_EQ(r.error(), "Не удалось открыть ссылку");
  EXPECT_EQ(opened(), std::vector<std::string>{""});
}

TEST_F(LoginTest, LogoutForgetsAccountAndServersButKeepsTheSubscription) {
  // The server's logout fails with a 500, yet the local sign-out still completes.
  backend_->set("/app/api/desktop/logout", Reply::text("", 500));
  save_account(data(), Account{"tok", "https://s.example/s", "Имя", "telegram"});
  Server s;
  s.key = "a";
  s.host = "a.example";
  s.port = 443;
  save_servers(data(), {s});
  save_sub_info(data(), SubInfo{{1, 2, 3, 4}, "T", 5, ""});
  const std::string sub_before = dir_.read("data/sub.json");
  auto app = make_app();
  int disconnects = 0;
  auto disconnect = [&]() -> boost::asio::awaitable<void> {
    ++disconnects;
    co_return;
  };

  // disconnect is awaited once per logout.
  run(logout(*app, disconnect, env_));
  EXPECT_EQ(disconnects, 1);
  const auto req = backend_->requests_to("/app/api/desktop/logout");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].method, "POST");
  EXPECT_EQ(req[0].header("x-app-token"), "tok");
  EXPECT_EQ(req[0].body, "");
  EXPECT_EQ(*app->account.try_read(), Account{});
  EXPECT_TRUE(app->servers.try_read()->empty());
  // The server list file is rewritten as an empty array, not removed.
  EXPECT_EQ(dir_.read("data/servers.json"), "[]");
  EXPECT_EQ(load_account(data()), Account{});
  // sub.json is left byte for byte as it was.
  EXPECT_EQ(dir_.read("data/sub.json"), sub_before);
  EXPECT_EQ(app->sub.try_read()->title, "T");
  EXPECT_EQ(state_events(), 1u);

  // Without a token no request is sent.
  run(logout(*app, disconnect, env_));
  EXPECT_EQ(backend_->requests_to("/app/api/desktop/logout").size(), 1u);
  EXPECT_EQ(disconnects, 2);
}

}  // namespace
}  // namespace rvpn
