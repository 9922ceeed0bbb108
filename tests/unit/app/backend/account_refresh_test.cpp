/*
 * Tests refresh_account against a fake HTTPS back end. Each test seeds the data folder through
 * app_with, runs the coroutine to completion with run, then checks four things: the in-memory
 * servers, sub and account, the files under data, the count of broadcast state events, and which
 * requests reached the back end. A link-only account is expected to skip the account request and
 * only download the subscription. A token account first asks kMe, whose answer may replace the
 * link or name, forget the token on 401, or be dropped when the account was replaced while it was
 * pending. is_subscription_error and the exact account.json layout are covered last.
 */
#include "backend/account_refresh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "../backend_fixture.h"
#include "fake_backend.h"
#include "state_files.h"

namespace rvpn {
namespace {

using testing::BackendTest;
using testing::Reply;
using namespace std::chrono_literals;

// Path of the account request; tests set its answer and count the requests made to it.
constexpr const char* kMe = "/app/api/desktop/me";

// Every test builds its App through app_with, so the data folder always holds one server keyed
// "cached" before the refresh. The failure tests rely on that key surviving.
class RefreshAccountTest : public BackendTest {
 protected:
  // Signs the data directory in with `account` and a cached server, then builds the state object.
  std::shared_ptr<App> app_with(Account account, std::chrono::milliseconds timeout = 20s) {
    save_account(dir_.path() / "data", account);
    Server cached;
    cached.key = "cached";
    cached.host = "cached.example";
    cached.port = 443;
    // A success replaces this single cached server; a failure must leave both the key "cached" and
    // servers.json unchanged.
    save_servers(dir_.path() / "data", {cached});
    return make_app(timeout);
  }
  std::string data_file(const std::string& name) const { return dir_.read("data/" + name); }
  // An absolute HTTPS URL on the fake back end, so a subscription link leads to a path whose reply
  // the test has set.
  std::string sub_link(const std::string& path) const { return backend_->https_url(path); }

  // One vless server plus usage and title headers; the link test expects them to become SubInfo
  // {1,2,3,4} with title "Title", and the fragment "Server A" to become the key "server-a".
  static Reply subscription(std::string host = "a.example") {
    return Reply::text("vless://id@" + host + ":443#Server A")
        .header("subscription-userinfo", "upload=1; download=2; total=3; expire=4")
        .header("profile-title", "Title");
  }
};

TEST_F(RefreshAccountTest, LinkSignInDownloadsWithoutAskingTheBackEnd) {
  backend_->set("/s/1", subscription());
  // Account fields in the order token, sub_url, name, via; an empty token with via "link" means no
  // account request is expected.
  auto app = app_with({"", sub_link("/s/1"), "", "link"});
  // Kept to show that the refresh leaves account.json byte for byte as it was.
  const std::string account_before = data_file("account.json");

  auto r = run(refresh_account(*app, env_));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(backend_->requests_to(kMe).empty());
  ASSERT_EQ(app->servers.try_read()->size(), 1u);
  EXPECT_EQ(app->servers.try_read()->at(0).key, "server-a");
  // The third field is expected to be the fixed test time testing::kBackendTestNowSeconds; the
  // last one, the problem, stays empty on success.
  const SubInfo want{{1, 2, 3, 4}, "Title", testing::kBackendTestNowSeconds, ""};
  EXPECT_EQ(*app->sub.try_read(), want);
  EXPECT_EQ(load_servers(dir_.path() / "data"), *app->servers.try_read());
  EXPECT_EQ(load_sub_info(dir_.path() / "data"), want);
  EXPECT_EQ(data_file("account.json"), account_before);
  EXPECT_EQ(state_events(), 1u);

  // The same answer again still saves and broadcasts.
  std::filesystem::remove(dir_.path() / "data" / "sub.json");
  // sub.json was just deleted, so its return proves an identical answer is saved again, and the
  // event count reaching 2 proves it is broadcast again.
  ASSERT_TRUE(run(refresh_account(*app, env_)).ok());
  EXPECT_EQ(load_sub_info(dir_.path() / "data"), want);
  EXPECT_EQ(state_events(), 2u);
}

TEST_F(RefreshAccountTest, AccountAnswerDecidesTheLink) {
  backend_->set("/s/old", subscription("old.example"));
  backend_->set("/s/new", subscription("new.example"));
  // me is the account answer body, after the expected account in memory, and account_written
  // whether account.json must reappear after being deleted.
  struct Case {
    nlohmann::json me;
    Account after;
    bool account_written;
  };
  const std::string old_link = sub_link("/s/old"), new_link = sub_link("/s/new");
  // Only a non-empty string sub_url that differs from the stored link changes the account, and
  // then the name is kept only when it is a string, else emptied. An empty, missing or non-string
  // sub_url, or a non-object answer, keeps the stored account and writes nothing.
  const Case cases[] = {
      // Same link, other name: nothing changes, nothing is written.
      {{{"sub_url", old_link}, {"name", "Другое"}}, {"tok", old_link, "Имя", "telegram"}, false},
      // A new link without a name: the name empties.
      {{{"sub_url", new_link}}, {"tok", new_link, "", "telegram"}, true},
      {{{"sub_url", new_link}, {"name", "Новое"}}, {"tok", new_link, "Новое", "telegram"}, true},
      {{{"sub_url", new_link}, {"name", 5}}, {"tok", new_link, "", "telegram"}, true},
      {{{"sub_url", ""}}, {"tok", old_link, "Имя", "telegram"}, false},
      {{{"name", "x"}}, {"tok", old_link, "Имя", "telegram"}, false},
      {{{"sub_url", 7}}, {"tok", old_link, "Имя", "telegram"}, false},
      {"not an object", {"tok", old_link, "Имя", "telegram"}, false},
  };
  for (const auto& c : cases) {
    backend_->set(kMe, Reply::json(c.me));
    auto app = app_with({"tok", old_link, "Имя", "telegram"});
    // Deleted after app_with saved it, so any account.json found afterwards was written by
    // refresh_account.
    std::filesystem::remove(dir_.path() / "data" / "account.json");
    auto r = run(refresh_account(*app, env_));
    ASSERT_TRUE(r.ok()) << c.me.dump() << ": " << r.error();
    EXPECT_EQ(*app->account.try_read(), c.after) << c.me.dump();
    EXPECT_EQ(dir_.exists("data/account.json"), c.account_written) << c.me.dump();
    if (c.account_written) {
      EXPECT_EQ(load_account(dir_.path() / "data"), c.after);
    }
    // The downloaded server follows the account's link after the refresh: new.example only when
    // the link was replaced.
    EXPECT_EQ(app->servers.try_read()->at(0).host,
              c.after.sub_url == new_link ? "new.example" : "old.example");
  }
  const auto me = backend_->requests_to(kMe);
  ASSERT_FALSE(me.empty());
  // The stored token travels as the x-app-token header of the account request.
  EXPECT_EQ(me[0].header("x-app-token"), "tok");
}

TEST_F(RefreshAccountTest, UnauthorizedForgetsTheTokenAndStillDownloads) {
  // A 401 clears only the token; link, name and via stay, and the subscription is still
  // downloaded.
  backend_->set(kMe, Reply::json({{"error", "bad token"}}, 401));
  backend_->set("/s/1", subscription());
  auto app = app_with({"tok", sub_link("/s/1"), "Имя", "telegram"});
  ASSERT_TRUE(run(refresh_account(*app, env_)).ok());
  const Account want{"", sub_link("/s/1"), "Имя", "telegram"};
  EXPECT_EQ(*app->account.try_read(), want);
  EXPECT_EQ(load_account(dir_.path() / "data"), want);
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() / "data" / "account.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the account file holds the token";

  // Any other failure of the account request changes nothing.
  backend_->set(kMe, Reply::text("", 500));
  // A fresh app with a different token, so a surviving "tok2" shows the 500 was ignored rather
  // than reflecting the first app.
  auto app2 = app_with({"tok2", sub_link("/s/1"), "Имя", "telegram"});
  ASSERT_TRUE(run(refresh_account(*app2, env_)).ok());
  EXPECT_EQ(app2->account.try_read()->token, "tok2");
}

// The account answer speaks for the account it was asked for: a sign-out or a new sign-in while it
// was on its way is not undone by it.
TEST_F(RefreshAccountTest, AnAnswerForAReplacedAccountIsDropped) {
  // answer is held by the fake back end until released; replaced_by is both the account written
  // while it waits and the expected final account.
  struct Case {
    const char* name;
    Reply answer;
    Account replaced_by;
  };
  const Case cases[] = {
      {"a sign-out, then the answer names a link",
       Reply::json({{"sub_url", sub_link("/s/2")}, {"name", "N"}}), Account{}},
      {"a new sign-in, then the old token is refused", Reply::json({{"error", "bad token"}}, 401),
       Account{"new-token", sub_link("/s/2"), "New", "telegram"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply held = c.answer;
    held.hold = true;
    backend_->reset();
    backend_->set(kMe, held);
    backend_->set("/s/2", subscription("b.example"));
    auto app = app_with({"old-token", sub_link("/s/1"), "Old", "telegram"});
    // Whatever ends this case, the held answer goes out before the refresh is waited for.
    struct Release {
      ~Release() { backend_->release_stalls(); }
    };
    // The refresh runs on its own thread, so this thread can replace the account while the account
    // answer is held.
    auto refreshing = std::async(std::launch::async, [&] { return run(refresh_account(*app, env_)); });
    // Declared after refreshing, so on an early ASSERT return it is destroyed first and frees the
    // held answer before the future's destructor blocks on the refresh thread.
    const Release release;
    // Once the request has arrived, the refresh has already sent the old token, so the replacement
    // truly happens mid-flight.
    ASSERT_TRUE(backend_->wait_for_requests(kMe, 1, 20s));
    // Replaces the account as a sign-out or sign-in would: written under the account lock, then
    // saved to account.json.
    run([&]() -> boost::asio::awaitable<void> {
      *co_await app->account.write() = c.replaced_by;
      co_await save_account(*app);
    }());
    backend_->release_stalls();
    (void)refreshing.get();
    // Neither the held link answer nor the 401 may overwrite the replacement, in memory or on
    // disk.
    EXPECT_EQ(*app->account.try_read(), c.replaced_by);
    EXPECT_EQ(load_account(dir_.path() / "data"), c.replaced_by);
  }
}

// With neither link nor token the refresh fails before any request, keeps the earlier problem text
// and broadcasts nothing.
TEST_F(RefreshAccountTest, NoLinkMeansSignInFirstAndNoBroadcast) {
  auto app = app_with({});
  app->sub.try_write()->problem = "Достигнут лимит устройств";
  auto r = run(refresh_account(*app, env_));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Сначала войдите");
  EXPECT_EQ(app->sub.try_read()->problem, "Достигнут лимит устройств");
  EXPECT_EQ(state_events(), 0u);
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(RefreshAccountTest, FailuresSetTheProblemAndBroadcastOnlyItsChanges) {
  backend_->set("/s/limit", Reply::text("vless://id@0.0.0.0:1#device limit"));
  Reply silent;
  // The fake back end sends no head until released, so this request can only end by the client's
  // time-out.
  silent.stall_before_head = true;
  backend_->set("/s/slow", silent);
  // The client's usual time-out: the answers before the stalled one must beat it on a busy machine.
  auto app = app_with({"", sub_link("/s/limit"), "", "link"});
  const std::string servers_before = data_file("servers.json");

  // Two runs with the same failure: the problem is set and broadcast on the first run only,
  // because the second finds the same text already in sub.
  for (int i = 0; i < 2; ++i) {
    auto r = run(refresh_account(*app, env_));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Достигнут лимит устройств");
    EXPECT_EQ(app->sub.try_read()->problem, "Достигнут лимит устройств");
    EXPECT_EQ(state_events(), 1u) << "a repeated problem is broadcast once";
  }
  EXPECT_EQ(app->servers.try_read()->at(0).key, "cached");
  EXPECT_EQ(data_file("servers.json"), servers_before);
  EXPECT_FALSE(dir_.exists("data/sub.json")) << "the problem lives in memory only";

  // A time-out is no subscription error: the problem empties again.
  app->account.try_write()->sub_url = sub_link("/s/slow");
  // With the stalled link, the problem returns to empty, and that change is the second broadcast.
  auto r = run(refresh_account(*app, env_));
  // Ends the stall so the back end is not left holding the reply.
  backend_->release_stalls();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Сервер не ответил вовремя. Проверьте интернет.");
  EXPECT_EQ(app->sub.try_read()->problem, "");
  EXPECT_EQ(state_events(), 2u);
}

// refresh_account must keep what it needs from env once created: the BackendEnv copy dies inside
// the lambda before the task runs.
TEST_F(RefreshAccountTest, ATaskMayBeAwaitedAfterItsArgumentsAreGone) {
  backend_->set("/s/1", subscription());
  auto app = app_with({"", sub_link("/s/1"), "", "link"});
  // How a caller stores the operation for later: the environment it passed is gone by then.
  auto task = [&] {
    BackendEnv env = env_;
    return refresh_account(*app, env);
  }();
  ASSERT_TRUE(run(std::move(task)).ok());
  EXPECT_EQ(app->servers.try_read()->size(), 1u);
}

// Only exact texts count, with or without the hint on the not-found text; an added dot or leading
// space, the network errors and the empty string do not.
TEST(IsSubscriptionError, OnlyTheThreeTexts) {
  const std::pair<std::string, bool> cases[] = {
      {"Достигнут лимит устройств", true},
      {"Подписка не найдена. Проверьте ссылку.", true},
      {"Подписка не найдена", true},
      {"В подписке нет серверов. Возможно, она закончилась.", true},
      {"Достигнут лимит устройств.", false},
      {" Достигнут лимит устройств", false},
      {"unauthorized", false},
      {"Сервер не ответил вовремя. Проверьте интернет.", false},
      {"Нет соединения с сервером. Проверьте интернет.", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_subscription_error(text), want) << text;
}

// Two-space indentation, keys in the order token, sub_url, name, via, and no newline after the
// closing brace.
TEST(SaveAccountFormat, PrettyKeysInOrderNoFinalLineEnd) {
  testing::BackendTempDir dir;
  save_account(dir.path(), Account{"", "", "", "link"});
  EXPECT_EQ(dir.read("account.json"),
            "{\n  \"token\": \"\",\n  \"sub_url\": \"\",\n  \"name\": \"\",\n  \"via\": \"link\"\n}");
}

}  // namespace
}  // namespace rvpn
