/*
 * Drives `set_settings` through the dispatcher. It checks how a patch merges into the stored
 * settings and that the result is saved to settings.json and sent as one "state" event. It checks
 * what reaches the desktop control (autostart, hotkey) or, while connected, the core's control API
 * with a live server switch. Patches are sent one at a time and waited for, except in the overlap
 * test, which dispatches several at once. `normalize_entry` is also checked on its own.
 */
#include "settings_change.h"
#include "../reuse_port.h"

#include <httplib.h>

#include <atomic>

#include "shell_fixture.h"
#include "state_files.h"

namespace rvpn::shell::testing {
namespace {

using nlohmann::json;

class SettingsChange : public ShellFixture {};

TEST_F(SettingsChange, ThemeOnlyIsStoredSavedAndBroadcastWithoutSideEffects) {
  // Changing only the theme is stored, saved, returned and broadcast once, and calls no desktop
  // function.
  auto r = call("set_settings", {{"patch", {{"theme", "dark"}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["theme"], "dark");
  EXPECT_EQ(settings().theme, "dark");
  EXPECT_EQ(load_settings(dir_).theme, "dark");
  EXPECT_TRUE(control_.calls().empty());
  const auto events = recording_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "state");
  EXPECT_EQ(events[0].second["settings"]["theme"], "dark");
}

TEST_F(SettingsChange, NonObjectPatchChangesNothingButSavesAndBroadcasts) {
  // A null, number, string or array patch changes nothing, yet each one still saves and
  // broadcasts. Four patches give four events.
  for (const json& patch : {json(nullptr), json(5), json("x"), json::array({1})}) {
    auto r = call("set_settings", {{"patch", patch}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Settings::to_json(Settings::default_value()));
  }
  EXPECT_EQ(load_settings(dir_), Settings::default_value());
  EXPECT_EQ(recording_->events().size(), 4u);
}

// After one good patch, which gives one event, each bad patch fails with the "настройки: " prefix.
// The file's bytes stay the same and no event is added.
TEST_F(SettingsChange, UnreadablePatchFailsAndKeepsEverything) {
  ASSERT_TRUE(call("set_settings", {{"patch", {{"theme", "light"}}}}).ok());
  const std::string before = read_file("settings.json");
  // The patches are a numeric server, an unknown mode value and a numeric `app_filter`.
  for (const json& patch : {json{{"server", 5}}, json{{"mode", "wireguard"}}, json{{"app_filter", 3}}}) {
    auto r = call("set_settings", {{"patch", patch}});
    ASSERT_FALSE(r.ok()) << patch.dump();
    EXPECT_EQ(r.error().rfind("настройки: ", 0), 0u) << r.error();
  }
  EXPECT_EQ(read_file("settings.json"), before);
  EXPECT_EQ(settings().theme, "light");
  EXPECT_EQ(recording_->events().size(), 1u);
}

TEST_F(SettingsChange, UnknownKeysAreIgnoredAndNestedObjectsReplacedWhole) {
  ASSERT_TRUE(
      call("set_settings", {{"patch", {{"app_filter", {{"mode", "only"}, {"apps", {"a.exe"}}}}}}}).ok());
  // The second `app_filter` has no `apps`, so the list becomes empty: nested objects are not
  // merged. The unknown key is dropped from the answer.
  auto r = call("set_settings", {{"patch", {{"nonsense", 1}, {"app_filter", {{"mode", "except"}}}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->contains("nonsense"));
  EXPECT_EQ(settings().app_filter.mode, FilterMode::except);
  EXPECT_TRUE(settings().app_filter.apps.empty());
}

// The URL becomes the lower-case host "example.com", and "bad entry" is dropped. The duplicate
// right after it goes, while the one after "second.org" stays. For apps, the path becomes
// "Tool.exe" and the non-.exe entry is dropped. The following equal "Tool.exe" goes, but
// "tool.exe" stays because the comparison keeps case.
TEST_F(SettingsChange, ListsAreNormalisedKeepingOrderAndDroppingNeighbourDuplicates) {
  json patch = {
      {"always_proxy", {"https://Example.COM/path", "example.com", "bad entry", "second.org", "example.com"}},
      {"app_filter",
       {{"mode", "only"}, {"apps", {"C:\\Games\\Tool.exe", "notes.txt", "Tool.exe", "tool.exe"}}}}};
  auto r = call("set_settings", {{"patch", patch}});
  ASSERT_TRUE(r.ok()) << r.error();
  const Settings s = settings();
  EXPECT_EQ(s.always_proxy, (std::vector<std::string>{"example.com", "second.org", "example.com"}));
  EXPECT_EQ(s.app_filter.apps, (std::vector<std::string>{"Tool.exe", "tool.exe"}));
  EXPECT_EQ(load_settings(dir_), s);
}

TEST_F(SettingsChange, AutostartAndHotkeyChangesReachTheDesktopOnlyWhenTheyDiffer) {
  // No calls follow, so these values are the same as the current ones.
  ASSERT_TRUE(call("set_settings", {{"patch", {{"autostart", true}, {"hotkey", "Ctrl+Alt+P"}}}}).ok());
  EXPECT_TRUE(control_.calls().empty());
  // Turning autostart off is one call. A hotkey that differs only in case still counts as a change
  // and passes the old and new text.
  ASSERT_TRUE(call("set_settings", {{"patch", {{"autostart", false}, {"hotkey", "ctrl+alt+p"}}}}).ok());
  ASSERT_TRUE(call("set_settings", {{"patch", {{"hotkey", ""}}}}).ok());
  EXPECT_EQ(control_.calls(), (std::vector<std::string>{"autostart off", "hotkey Ctrl+Alt+P -> ctrl+alt+p",
                                                        "hotkey ctrl+alt+p -> "}));
}

TEST_F(SettingsChange, OverlappingChangesNeverUndoEachOther) {
  std::vector<std::future<Result<json>>> answers;
  // Each of the five booleans is flipped by its own patch, all dispatched without waiting. Once
  // all have answered, every key must differ from its default, so no patch wrote back another's
  // stale value.
  const std::vector<std::string> keys = {"kill_switch", "auto_connect", "ru_direct", "filters",
                                         "notifications"};
  std::vector<std::promise<Result<json>>> promises(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    answers.push_back(promises[i].get_future());
    const bool flip = !Settings::to_json(Settings::default_value())[keys[i]].get<bool>();
    dispatch_command(env_, "set_settings", {{"patch", {{keys[i], flip}}}},
                     [&promises, i](Result<json> r) { promises[i].set_value(std::move(r)); });
  }
  for (auto& a : answers) ASSERT_TRUE(a.get().ok());
  const json now = Settings::to_json(settings());
  const json defaults = Settings::to_json(Settings::default_value());
  for (const auto& k : keys) EXPECT_NE(now[k], defaults[k]) << k;
}

// The core's control API while connected: a server change alone is switched live with one PUT.
class LiveServerSwitch : public SettingsChange {
 protected:
  // Stands in for the core's control API on the app's API port. It records each PUT body and the
  // Authorization header and answers 204.
  void SetUp() override {
    SettingsChange::SetUp();
    server_.Put("/proxies/proxy", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      auth_ = req.get_header_value("Authorization");
      res.status = 204;
    });
    // Each connection serves one request.
    server_.set_keep_alive_max_count(1);
    // Lets the bind succeed while an earlier test's socket on the same port is still in TIME_WAIT.
    rvpn::testing::allow_port_in_time_wait(server_);
    ASSERT_TRUE(server_.bind_to_port("127.0.0.1", env_->app->api_port));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server loop runs would be lost and the join would wait for ever.
    while (!server_.is_running()) std::this_thread::yield();
  }
  // The server is stopped and its thread joined before the base fixture tears down the runtime and
  // the app.
  void TearDown() override {
    server_.stop();
    thread_.join();
    SettingsChange::TearDown();
  }
  // Sets the connection status under the conn write lock. `run` waits until the write is done.
  void set_status(ConnState s) {
    auto app = env_->app;
    run([app, s]() -> boost::asio::awaitable<void> { (co_await app->conn.write())->status = s; }());
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::string auth_;
};

TEST_F(LiveServerSwitch, OnlyWhileOnAndOnlyWhenNoRoutingFieldChanged) {
  // In every state other than on, a server change sends nothing.
  for (ConnState s : {ConnState::off, ConnState::connecting, ConnState::reconnecting, ConnState::error}) {
    set_status(s);
    ASSERT_TRUE(
        call("set_settings", {{"patch", {{"server", "k" + std::to_string(static_cast<int>(s))}}}}).ok());
  }
  EXPECT_TRUE(bodies().empty());

  set_status(ConnState::on);
  // While on, a patch that also changes the mode sends nothing.
  ASSERT_TRUE(call("set_settings", {{"patch", {{"server", "nl-1"}, {"mode", "proxy"}}}}).ok());
  EXPECT_TRUE(bodies().empty());
  // A server change alone sends one PUT. Its body names the server, and it carries the app's API
  // secret as a bearer token.
  ASSERT_TRUE(call("set_settings", {{"patch", {{"server", "de-2"}}}}).ok());
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(json::parse(bodies()[0]), json({{"name", "de-2"}}));
  EXPECT_EQ(auth_, "Bearer " + env_->app->api_secret);
}

// The kind must be exactly "domain" for domain rules. "Domain" and an empty kind are treated as
// programs and refused. A host without a dot and a bare ".exe" are refused too.
TEST(NormalizeEntry, DomainsAndProgramNames) {
  struct Case {
    std::string kind, value, want;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"domain", "https://Sub.Example.COM:8443/a/b?q=1", "sub.example.com", true},
      {"domain", "localhost", "Это не похоже на адрес сайта", false},
      {"exe", "C:\\Games\\Game.EXE", "Game.EXE", true},
      {"Domain", "example.com", "Нужен файл .exe", false},
      {"", "/opt/bin/notes.txt", "Нужен файл .exe", false},
      {"exe", ".exe", "Нужен файл .exe", false},
  };
  for (const auto& c : cases) {
    auto r = normalize_entry(c.kind, c.value);
    ASSERT_EQ(r.ok(), c.ok) << c.kind << " " << c.value;
    EXPECT_EQ(r.ok() ? *r : r.error(), c.want) << c.kind << " " << c.value;
  }
}

}  // namespace
}  // namespace rvpn::shell::testing
