/*
 * Tests the pieces of app state shown to the page and the tray. cabinet_link turns a subscription
 * link into a cabinet address under the origin. build_snapshot turns SnapshotParts into one JSON
 * object whose exact serialization is checked, including that secrets and internal fields are left
 * out. The snapshot tests also check that text with invalid UTF-8 is repaired rather than
 * throwing. tray_view maps each ConnState to an icon, a tooltip and a fixed menu in which only the
 * toggle label changes.
 */
#include "engine/snapshot.h"

#include <gtest/gtest.h>

namespace rvpn {
namespace {

constexpr std::string_view kOrigin = "https://rorevoru.example";

TEST(CabinetLink, FromSubscriptionLink) {
  struct Case {
    std::string sub_url;
    std::string cabinet;
  };
  const Case cases[] = {
      {"", ""},
      {"https://sub.example.org/s/Ab-9_z", "https://rorevoru.example/s/Ab-9_z"},
      {"https://sub.example.org/s/Ab-9_z///", "https://rorevoru.example/s/Ab-9_z"},
      {"https://sub.example.org/s/abc?x=1", ""},
      {"https://sub.example.org/s/\xD0\xB0\xD0\xB1", ""},  // Cyrillic segment
      {"https://sub.example.org", ""},                     // only two "/"
      {"https://sub.example.org/", ""},                    // candidate is the host, which holds a "."
      {"https://localhost/", "https://rorevoru.example/s/localhost"},  // slashes counted before stripping
      {"https://localhost", ""},                                       // only two "/"
      {"https://sub.example.org/a/b//", "https://rorevoru.example/s/b"},
      {"plain", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cabinet_link(kOrigin, c.sub_url), c.cabinet) << c.sub_url;
}

SnapshotParts sample_parts() {
  SnapshotParts p;
  // Every text goes into the JSON verbatim; the markup in the name stays as written.
  p.account = {"secret-token", "https://sub.example.org/s/key1", "Иван <b>", "telegram"};
  Server a;
  a.key = "nl-1";
  a.name = "Нидерланды";
  a.country = "NL";
  a.host = "10.0.0.1";
  a.port = 443;
  a.uuid = "uuid-secret";
  // b and c are copies of a, so all three servers share host, port and uuid, and only key, name
  // and country differ.
  Server b = a;
  b.key = "ru-lte";
  b.name = "Россия lte";
  b.country = "RU";
  Server c = a;
  c.key = "de";
  c.name = "Germany";
  c.country = "DE";
  p.servers = {a, b, c};
  // ru-lte has an explicit empty ping and de has none at all; both appear as null in the snapshot.
  p.pings = {{"nl-1", 42}, {"ru-lte", std::nullopt}};
  // Of these four numbers only the last one reaches the snapshot, as sub.expire.
  p.sub.info = {1, 2, 3, 1800000000};
  p.sub.title = "Pro";
  // A negative fetched_at is passed through unchanged.
  p.sub.fetched_at = -5;
  p.sub.problem = "";
  // The four counters become proxy, direct, month_proxy and month_direct in that order, while both
  // period strings are dropped.
  p.traffic = {"2026-12-13", 10, 20, "2026-12", 30, 40};
  p.settings = Settings::to_json(Settings{});
  p.conn = ConnStatus::to_json(ConnStatus{});
  return p;
}

TEST(Snapshot, ExactObject) {
  const auto snap = build_snapshot(kOrigin, sample_parts());
  // Object keys come out in sorted order, as nlohmann::json's default ordered map keeps them. The
  // cabinet is derived from sub_url, and lte is true only for the second server.
  const std::string expected =
      R"({"account":{"cabinet":"https://rorevoru.example/s/key1","has_token":true,"logged_in":true,)"
      R"("name":"Иван <b>","via":"telegram"},"api":"https://rorevoru.example",)"
      R"("conn":{"detail":"","down_speed":0,"error":"","mode":null,"now":"","since":0,"status":"off","up_speed":0},)"
      R"("servers":[{"country":"NL","key":"nl-1","lte":false,"name":"Нидерланды","ping":42},)"
      R"({"country":"RU","key":"ru-lte","lte":true,"name":"Россия lte","ping":null},)"
      R"({"country":"DE","key":"de","lte":false,"name":"Germany","ping":null}],)"
      R"("settings":{"always_direct":[],"always_proxy":[],"app_filter":{"apps":[],"mode":"all"},)"
      R"("auto_connect":false,"auto_reconnect":true,"autostart":true,"filters":true,"hotkey":"Ctrl+Alt+P",)"
      R"("kill_switch":false,"mode":"tun","notifications":true,"ru_direct":true,"server":"auto","theme":"auto"},)"
      R"("sub":{"expire":1800000000,"fetched_at":-5,"problem":"","title":"Pro"},)"
      R"("traffic":{"direct":20,"month_direct":40,"month_proxy":30,"proxy":10},)"
      R"("tun_available":true,"version":"0.1.1-alpha"})";
  EXPECT_EQ(snap.dump(), expected);
  // Nothing secret or internal reaches the page.
  const std::string text = snap.dump();
  // Beyond the exact match, this scan guards the rule by itself: the token, the uuid, the host and
  // the traffic period strings never appear anywhere in the text.
  for (const char* secret : {"secret-token", "uuid-secret", "10.0.0.1", "2026-12"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// Texts from files, subscriptions and program paths may hold bytes that are not UTF-8; every text of the
// snapshot is repaired, so the broadcast can always be printed.
TEST(Snapshot, InvalidUtf8InEveryTextPrints) {
  const std::string bad_texts[] = {"\xFF", "a\xED\xA0\x80z", "cut \xE2\x82"};  // lone surrogate, cut sequence
  for (const std::string& bad : bad_texts) {
    SnapshotParts p = sample_parts();
    p.account = {bad, "https://sub.example.org/s/" + bad, bad, bad};
    for (Server& s : p.servers) s.key = s.name = s.country = bad;
    p.pings = {{bad, 7}};
    p.sub.title = p.sub.problem = bad;
    Settings st;
    st.server = st.theme = st.hotkey = bad;
    st.app_filter.apps = {bad};
    st.always_proxy = st.always_direct = {bad, "ok.ru"};
    p.settings = Settings::to_json(st);
    ConnStatus c;
    c.error = c.detail = c.now = bad;
    p.conn = ConnStatus::to_json(c);
    std::string text;
    // The origin gets a bad tail as well, so every text field of the snapshot is exercised.
    ASSERT_NO_THROW(text = build_snapshot(std::string(kOrigin) + bad, p).dump()) << bad;
    const auto back = nlohmann::json::parse(text);
    // Repair leaves structure and valid values intact: the ping of the renamed server and the
    // valid list entry survive.
    EXPECT_EQ(back["servers"][0]["ping"], 7);
    EXPECT_EQ(back["settings"]["always_proxy"][1], "ok.ru");
    EXPECT_NE(back["conn"]["error"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);  // U+FFFD
  }
}

TEST(Snapshot, SignedOutWithToken) {
  SnapshotParts p = sample_parts();
  // Only a token is present; with an empty sub_url the cabinet is empty and logged_in is false
  // while has_token stays true.
  p.account = {"tok", "", "", ""};
  p.servers.clear();
  const auto snap = build_snapshot(kOrigin, p);
  EXPECT_EQ(snap["account"]["has_token"], true);
  EXPECT_EQ(snap["account"]["logged_in"], false);
  EXPECT_EQ(snap["account"]["cabinet"], "");
  EXPECT_EQ(snap["servers"].dump(), "[]");
}

TEST(Tray, ViewPerState) {
  struct Case {
    ConnState state;
    TrayIconKind icon;
    std::string tooltip;
    std::string toggle;
  };
  // Connecting and on share the active icon, while reconnecting and error share trouble. The
  // toggle offers disconnect in every state but off and error.
  const Case cases[] = {
      {ConnState::off, TrayIconKind::off, "RorevORU: не подключено", "Подключить"},
      {ConnState::connecting, TrayIconKind::active, "RorevORU: подключаемся…", "Отключить"},
      {ConnState::on, TrayIconKind::active, "RorevORU: подключено", "Отключить"},
      {ConnState::reconnecting, TrayIconKind::trouble, "RorevORU: переподключаемся…", "Отключить"},
      {ConnState::error, TrayIconKind::trouble, "RorevORU: ошибка подключения", "Подключить"},
  };
  for (const auto& c : cases) {
    const TrayView v = tray_view(c.state);
    EXPECT_EQ(v.icon, c.icon);
    EXPECT_EQ(v.tooltip, c.tooltip);
    // Apart from the toggle label the menu is the same in every state, with its empty id/label
    // pairs kept at fixed positions.
    const std::vector<TrayMenuItem> menu = {{"toggle", c.toggle},
                                            {"servers", "Выбрать сервер…"},
                                            {"", ""},
                                            {"open", "Открыть RorevORU"},
                                            {"", ""},
                                            {"quit", "Выход"}};
    EXPECT_EQ(v.menu, menu);
  }
}

}  // namespace
}  // namespace rvpn
