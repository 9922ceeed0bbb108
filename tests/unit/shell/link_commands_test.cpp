// The page's commands for links, sharing, the program picker, reports and the messenger sign-in,
// called through the dispatcher against the fake back end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "../app/backend_fixture.h"
#include "../async_test_util.h"
#include "backend/backend_client.h"
#include "commands.h"
#include "fake_backend.h"
#include "state_files.h"

namespace rvpn::shell::testing {
namespace {

using nlohmann::json;
using rvpn::testing::BackendTest;
using rvpn::testing::Reply;

// The desktop functions, recorded; the link opener and the file dialog answer as the test says.
class DesktopControl : public ShellControl {
 public:
  void set_autostart(bool) override {}
  void replace_hotkey(std::string, std::string) override {}
  void exit_app(int code) override { record("exit " + std::to_string(code)); }
  // Every attempt is recorded, including those that fail. A non-empty `open_failure` makes the
  // attempt return that text as its error.
  Result<void> open_link(const std::string& url) override {
    record("open " + url);
    if (!open_failure.empty()) return Error{open_failure};
    return {};
  }
  void show_window() override { record("show"); }
  // When `dialog_answers` is false, `done` is dropped without being called. `pick_exe` then fails
  // with "channel closed".
  void pick_program(std::function<void(std::optional<std::string>)> done) override {
    record("dialog");
    if (!dialog_answers) return;  // the dialog ends without an answer
    // Answers from a thread of its own, as the UI thread does.
    std::thread([done = std::move(done), path = dialog_path] { done(path); }).detach();
  }
  // Returns a copy taken under the lock, because records also arrive from the dialog thread and
  // from runtime tasks.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::string open_failure;
  bool dialog_answers = true;
  std::optional<std::string> dialog_path;

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A command environment over the fake back end from `BackendTest`, with a saved account and
// `DesktopControl` in place of the desktop.
class LinkCommands : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // Most tests keep this limit at 2. The test that waits for a confirmed sign-in raises it to 50
    // before calling `build`.
    env_.login_poll_limit = 2;
    // The account is saved before `build` creates the app. `share_link` and `miniapp_url` are
    // expected to return its subscription URL and token.
    rvpn::save_account(dir_.path() / "data",
                       Account{"tok-1", "https://sub.example.org/s/abc?x=1#f", "Ann", "telegram"});
  }
  void TearDown() override {
    // Tasks still running (a sign-in poll) end with the runtime, before the control goes.
    BackendTest::TearDown();
  }

  // Tests set `env_` and the back end's first replies before calling this, because the client is
  // made here from `env_`.
  void build() {
    auto app = make_app();
    ASSERT_TRUE(app);
    app->set_backend(std::make_shared<BackendClient>(env_));
    cmd_ = std::make_shared<CommandEnv>();
    cmd_->app = app;
    // `rt_` is the runtime `BackendTest` runs.
    cmd_->runtime = &rt_;
    cmd_->shell = &control_;
    // No check reaches the internet: every target is a closed local port or the fake back end.
    cmd_->diag_targets.resolver_host = "127.0.0.1";
    cmd_->diag_targets.resolver_port = 1;
    cmd_->diag_targets.ru_site_host = "127.0.0.1";
    cmd_->diag_targets.ru_site_port = 1;
    cmd_->diag_targets.search_host = "localhost";
    // The sites check goes to the fake back end, so `run_diagnostics` gets a real answer without
    // leaving the machine.
    cmd_->diag_targets.sites_url = backend_->http_url("/generate_204");
  }

  // "not found" is returned when the dispatcher does not know the name. "no answer" is returned
  // when no reply comes within 60 seconds.
  Result<json> call(std::string_view name, json args = json::object()) {
    std::promise<Result<json>> done;
    auto answer = done.get_future();
    if (!dispatch_command(cmd_, name, args, [&done](Result<json> r) { done.set_value(std::move(r)); })) {
      return Error{"not found"};
    }
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Error{"no answer"};
    return answer.get();
  }

  DesktopControl control_;
  std::shared_ptr<CommandEnv> cmd_;
};

TEST_F(LinkCommands, EveryCommandReachesItsBody) {
  // These replies let `login_telegram` and `send_report` get past the back end, so they reach
  // their bodies.
  backend_->set("/app/api/desktop/login",
                Reply::json({{"code", "c1"}, {"bot_url", "tg://resolve?domain=bot&start=c1"}}));
  backend_->set("/app/api/desktop/report", Reply::json({{"ok", true}}));
  build();
  const std::vector<std::pair<std::string, json>> commands = {
      {"get_state", json::object()},
      {"connect", json::object()},
      {"disconnect", json::object()},
      {"toggle", json::object()},
      {"ping_servers", json::object()},
      {"refresh_subscription", json::object()},
      {"set_settings", {{"patch", {{"theme", "dark"}}}}},
      {"normalize", {{"kind", "domain"}, {"value", "example.org"}}},
      {"list_processes", json::object()},
      {"pick_exe", json::object()},
      {"run_diagnostics", json::object()},
      {"send_report", {{"diag", {{"hint", "x"}}}}},
      {"share_link", json::object()},
      {"open_url", {{"url", "https://example.org/help"}}},
      {"miniapp_url", {{"tab", "sub"}, {"theme", "light"}}},
      {"login_link", {{"url", backend_->https_url("/sub/none")}}},
      {"login_telegram", json::object()},
      {"logout", json::object()},
      {"track", {{"tab", "home"}}},
      {"check_update", json::object()},
      {"update_info", json::object()},
      {"install_update", json::object()},
      {"quit_app", json::object()},
  };
  // Keeps the list in step with the 23 commands it is meant to cover.
  ASSERT_EQ(commands.size(), 23u);
  for (const auto& [name, args] : commands) {
    auto answer = call(name, args);
    // A command may fail on its own terms, but never with "not available" or "not found". Every
    // name is therefore registered and reaches its body.
    EXPECT_TRUE(answer.ok() || answer.error() != kNotAvailable) << name;
    EXPECT_TRUE(answer.ok() || answer.error() != "not found") << name;
  }
}

TEST_F(LinkCommands, OpenUrlHandsOnlyAdmittedLinksToTheOpener) {
  build();
  auto opened = call("open_url", {{"url", "tg://resolve?domain=bot"}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(opened->is_null());
  for (const char* bad :
       {"mailto:help@example.org", "HTTPS://example.org", "tg:/resolve", "ftp://example.org/"}) {
    auto refused = call("open_url", {{"url", bad}});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), "Недопустимая ссылка");
  }
  // From here on, the opener fails, and its text is passed back as the command's error.
  control_.open_failure = "Operation not supported";
  auto failed = call("open_url", {{"url", "https://example.org/"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Operation not supported");
  // Refused links never reach the opener. The failed open of an admitted link is still recorded.
  EXPECT_EQ(control_.calls(),
            (std::vector<std::string>{"open tg://resolve?domain=bot", "open https://example.org/"}));
  // A numeric URL fails the argument check.
  EXPECT_FALSE(call("open_url", {{"url", 5}}).ok());
}

TEST_F(LinkCommands, MessengerSignInOpensTheBotLinkThroughTheOpener) {
  // The `bot_url` from the login reply goes through the same link admission as `open_url`.
  backend_->set("/app/api/desktop/login",
                Reply::json({{"code", "c1"}, {"bot_url", "https://t.me/bot?start=c1"}}));
  build();
  auto started = call("login_telegram");
  ASSERT_TRUE(started.ok()) << started.error();
  // The sign-in opens the bot link as the first desktop call.
  EXPECT_EQ(control_.calls().at(0), "open https://t.me/bot?start=c1");

  // A bot link of another scheme is refused and nothing is opened.
  backend_->set("/app/api/desktop/login", Reply::json({{"code", "c2"}, {"bot_url", "file:///etc/passwd"}}));
  auto refused = call("login_telegram");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Недопустимая ссылка");
  for (const auto& c : control_.calls()) EXPECT_EQ(c.find("file:"), std::string::npos) << c;
}

TEST_F(LinkCommands, MessengerSignInShowsTheWindowOnceConfirmed) {
  backend_->set("/app/api/desktop/login",
                Reply::json({{"code", "c3"}, {"bot_url", "tg://resolve?domain=bot&start=c3"}}));
  // The poll of the code's path answers "ok" with a new token. Once that is seen, the window is
  // brought up with `show`.
  backend_->set("/app/api/desktop/login/c3", Reply::json({{"status", "ok"},
                                                          {"token", "tok-9"},
                                                          {"sub_url", "https://sub.example.org/s/new"},
                                                          {"name", "Bo"}}));
  env_.login_poll_limit = 50;
  build();
  ASSERT_TRUE(call("login_telegram").ok());
  EXPECT_TRUE(rvpn::testing::eventually([&] {
    const auto calls = control_.calls();
    return std::find(calls.begin(), calls.end(), "show") != calls.end();
  }));
}

TEST_F(LinkCommands, PickExeGoesThroughTheDialog) {
  build();
  // Only the last path component is returned, with its case kept: "Run.EXE".
  control_.dialog_path = "/home/u/Tools/Run.EXE";
  auto picked = call("pick_exe");
  ASSERT_TRUE(picked.ok()) << picked.error();
  EXPECT_EQ(*picked, "Run.EXE");
  control_.dialog_path = std::nullopt;
  // A dialog that answers with no path gives a null answer, not an error.
  picked = call("pick_exe");
  ASSERT_TRUE(picked.ok());
  EXPECT_TRUE(picked->is_null());
  control_.dialog_answers = false;
  // A dialog that never answers gives the "channel closed" error.
  picked = call("pick_exe");
  ASSERT_FALSE(picked.ok());
  EXPECT_EQ(picked.error(), "channel closed");
}

TEST_F(LinkCommands, ShareLinkAndMiniAppAddressUseTheAccount) {
  build();
  auto shared = call("share_link");
  ASSERT_TRUE(shared.ok()) << shared.error();
  // The subscription URL is returned exactly as saved, including its query and fragment.
  EXPECT_EQ((*shared)["url"], "https://sub.example.org/s/abc?x=1#f");
  EXPECT_TRUE((*shared)["qr"].get<std::string>().starts_with("<?xml"));
  // "da-rk!" becomes "dark" in the address, and the saved token goes in the fragment.
  auto address = call("miniapp_url", {{"tab", "friends"}, {"theme", "da-rk!"}});
  ASSERT_TRUE(address.ok());
  EXPECT_EQ(*address,
            backend_->origin() + "/app/?desktop=1&tab=friends&theme=dark&v=0.1.1-alpha#token=tok-1");
  // Without a theme, `miniapp_url` fails.
  EXPECT_FALSE(call("miniapp_url", {{"tab", "sub"}}).ok());
}

}  // namespace
}  // namespace rvpn::shell::testing
