/*
 * Checks how the record types read from and write to JSON. Each record accepts an object keyed by
 * field name or an array of field values in declaration order. Unknown keys are skipped, while
 * duplicate known keys and wrong types are refused with error texts that the cases match by
 * substring. Enums read from a plain string or a one-key object and write as their lowercase name.
 * Settings and RoutingRules fill absent fields from default_value(), while Traffic and Account
 * leave them empty or zero. A seeded random round trip checks that to_json followed by
 * from_json_value gives back any Settings, with text repaired to valid UTF-8.
 */
#include "records.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "text.h"

namespace rvpn {
namespace {

// Cases cover the object and array forms, both enum spellings, unknown and repeated keys, type
// mismatches, and texts that are not one JSON value.
TEST(Settings, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;                      // substring of the error; "" = reads, "*" = any error
    std::function<void(Settings&)> expect;  // turns the default into the expected record
  };
  // Leaves the default untouched. Error cases pass it too, since expect only runs when the text
  // reads.
  auto none = [](Settings&) {};
  // Key names are case sensitive, so "Mode" is an unknown key and is skipped. A repeated unknown
  // key such as "x" is allowed, but a repeated known field is refused. The array form fills fields
  // in declaration order, so 15 elements is one more than Settings has and is refused. Extra
  // content after the value and extra bytes before the opening brace both fail.
  const Case cases[] = {
      {R"({"mode":"proxy"})", "", [](Settings& s) { s.mode = Mode::proxy; }},
      {R"({"Mode":"proxy"})", "", none},
      {R"({"mode":{"proxy":null}})", "", [](Settings& s) { s.mode = Mode::proxy; }},
      {R"({"x":1,"x":[{}],"hotkey":"F9"})", "", [](Settings& s) { s.hotkey = "F9"; }},
      {R"(["proxy"])", "", [](Settings& s) { s.mode = Mode::proxy; }},
      {R"(["tun","nl",true])", "",
       [](Settings& s) {
         // These are the second and third array elements, so server and kill_switch follow mode in
         // declaration order.
         s.server = "nl";
         s.kill_switch = true;
       }},
      {R"({"app_filter":{"mode":"except"}})", "",
       [](Settings& s) { s.app_filter.mode = FilterMode::except; }},
      {R"({"app_filter":{"apps":["a.exe"]}})", "", [](Settings& s) { s.app_filter.apps = {"a.exe"}; }},
      {R"({"app_filter":["only",["b.exe"]]})", "",
       [](Settings& s) {
         // An AppFilter given as an array takes mode first, then apps.
         s.app_filter = {FilterMode::only, {"b.exe"}};
       }},
      {R"({"always_direct":["a.ru"],"always_proxy":[]})", "",
       [](Settings& s) { s.always_direct = {"a.ru"}; }},
      {R"({"mode":"fast"})", "unknown variant `fast`, expected `tun` or `proxy`", none},
      {R"({"mode":"PROXY"})", "unknown variant", none},
      {R"({"mode":{"proxy":null,"tun":null}})", "enum", none},
      {R"({"mode":{}})", "enum", none},
      {R"({"mode":1})", "expected an enum", none},
      {R"({"kill_switch":null})", "expected a boolean", none},
      {R"({"kill_switch":1})", "expected a boolean", none},
      {R"({"server":null})", "expected a string", none},
      {R"({"always_proxy":null})", "expected a sequence", none},
      {R"({"always_proxy":[null]})", "expected a string", none},
      {R"({"app_filter":{"mode":"some"}})", "unknown variant `some`, expected one of `all`, `except`, `only`",
       none},
      {R"({"app_filter":"all"})", "struct AppFilter", none},
      {R"({"mode":"proxy","mode":"proxy"})", "duplicate field `mode`", none},
      {R"({"app_filter":{"apps":[],"apps":[]}})", "duplicate field `apps`", none},
      {R"(["tun","auto",false,true,true,true,false,"auto",true,{},true,[],[],"x","extra"])",
       "invalid length 15, expected struct Settings with 14 elements", none},
      {R"("tun")", "expected struct Settings", none},
      {R"({"mode":"proxy"} {})", "*", none},
      {"\xEF\xBB\xBF{}", "*", none},
  };
  // Each case reads on its own. ASSERT stops at the first case whose success or failure is wrong,
  // printing the text and the error.
  for (const Case& c : cases) {
    Result<Settings> r = Settings::from_json_text(c.text);
    bool want_ok = c.error.empty();
    ASSERT_EQ(r.ok(), want_ok) << c.text << (r.ok() ? "" : ": " + r.error());
    if (want_ok) {
      // The expectation starts from default_value(), so fields the text does not name must keep
      // their defaults.
      Settings expected = Settings::default_value();
      c.expect(expected);
      EXPECT_EQ(*r, expected) << c.text;
    } else if (c.error != "*") {
      // Only a substring is matched, so the full error may carry more context than the case names.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
    }
  }
}

// An empty object reads as default_value(). to_json writes every field, and the dumped object
// lists keys in alphabetical order.
TEST(Settings, DefaultsAndValueForm) {
  Settings d = Settings::default_value();
  EXPECT_EQ(Settings::from_json_text("{}").value(), d);
  EXPECT_EQ(
      Settings::to_json(d).dump(),
      R"({"always_direct":[],"always_proxy":[],"app_filter":{"apps":[],"mode":"all"},"auto_connect":false,)"
      R"("auto_reconnect":true,"autostart":true,"filters":true,"hotkey":"Ctrl+Alt+P","kill_switch":false,)"
      R"("mode":"tun","notifications":true,"ru_direct":true,"server":"auto","theme":"auto"})");
}

// Edits the to_json output and reads it back. Changed keys take their new values, and untouched
// ones such as hotkey keep theirs.
TEST(Settings, PatchOverValueForm) {
  nlohmann::json v = Settings::to_json(Settings::default_value());
  v["mode"] = "proxy";
  v["always_proxy"] = {"x.com"};
  Result<Settings> r = Settings::from_json_value(v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->mode, Mode::proxy);
  EXPECT_EQ(r->always_proxy, std::vector<std::string>{"x.com"});
  EXPECT_EQ(r->hotkey, "Ctrl+Alt+P");

  // A document given as a value is checked as strictly as text: null or a number for a boolean
  // field is refused.
  v["kill_switch"] = nullptr;
  EXPECT_FALSE(Settings::from_json_value(v).ok());
  v["kill_switch"] = 1;
  EXPECT_FALSE(Settings::from_json_value(v).ok());
}

// Joins zero to four pieces chosen with replacement. The pieces include the empty string,
// characters JSON must escape (quote, backslash, newline, tab, NUL) and raw bytes, which the round
// trip below passes through to_valid_utf8.
std::string random_text(std::mt19937& rng) {
  static const std::string pieces[] = {
      "",     "a",       "auto", "Ctrl+Alt+P",         "\xD0\x9F", "\"",
      "\\",   "\n",      "\t",   std::string("\0", 1), "\xFF",     "\xF0\x9F\x87\xB7",
      "\x7F", "\xC0\xAF"};
  std::string out;
  // rng() % 5 gives 0 to 4, so one draw in five yields an empty string before empty pieces are
  // even counted.
  int n = static_cast<int>(rng() % 5);
  for (int i = 0; i < n; ++i) out += pieces[rng() % std::size(pieces)];
  return out;
}

std::vector<std::string> random_list(std::mt19937& rng) {
  // Sizes the list at 0 to 3 entries, then fills each entry with random text.
  std::vector<std::string> out(rng() % 4);
  for (auto& s : out) s = random_text(rng);
  return out;
}

// Sets every field from rng so the round trip covers each field with varied values.
Settings random_settings(std::mt19937& rng) {
  auto flag = [&] { return rng() % 2 == 1; };
  Settings s;
  // rng() % 2 picks enumerator value 0 or 1. FilterMode below uses % 3, matching the three
  // variants the reader names.
  s.mode = static_cast<Mode>(rng() % 2);
  s.server = random_text(rng);
  s.kill_switch = flag();
  s.auto_reconnect = flag();
  s.notifications = flag();
  s.autostart = flag();
  s.auto_connect = flag();
  s.theme = random_text(rng);
  s.filters = flag();
  s.app_filter.mode = static_cast<FilterMode>(rng() % 3);
  s.app_filter.apps = random_list(rng);
  s.ru_direct = flag();
  s.always_proxy = random_list(rng);
  s.always_direct = random_list(rng);
  s.hotkey = random_text(rng);
  return s;
}

// The fixed seed replays the same 2000 cases on every run, so a failure's iteration number
// reproduces it.
TEST(Settings, ValueFormRoundTripsEverySettings) {
  std::mt19937 rng(20261213);
  for (int i = 0; i < 2000; ++i) {
    Settings s = random_settings(rng);
    Result<Settings> back = Settings::from_json_value(Settings::to_json(s));
    ASSERT_TRUE(back.ok()) << back.error();
    // Valid texts come back as they were; bytes that are not UTF-8 come back repaired.
    Settings expected = s;
    // Only text fields are repaired in the expectation; enums and flags must come back exactly.
    for (std::string* t : {&expected.server, &expected.theme, &expected.hotkey}) *t = to_valid_utf8(*t);
    for (auto* list : {&expected.app_filter.apps, &expected.always_proxy, &expected.always_direct})
      for (std::string& t : *list) t = to_valid_utf8(t);
    ASSERT_EQ(*back, expected) << "iteration " << i;
  }
}

// Enum readers accept a quoted name or a one-key object whose value is null, and surrounding
// whitespace is allowed. Names are matched case sensitively, and writers give the lowercase name.
TEST(Enums, TextsAndValues) {
  EXPECT_EQ(mode_from_json_text("\"proxy\"").value(), Mode::proxy);
  EXPECT_EQ(mode_from_json_value(nlohmann::json{{"tun", nullptr}}).value(), Mode::tun);
  EXPECT_FALSE(mode_from_json_value("Tun").ok());
  EXPECT_EQ(filter_mode_from_json_text(" {\"only\":null} ").value(), FilterMode::only);
  EXPECT_FALSE(filter_mode_from_json_text("\"none\"").ok());
  EXPECT_EQ(filter_mode_to_json(FilterMode::except), "except");
  EXPECT_EQ(mode_to_json(Mode::tun), "tun");
  EXPECT_EQ(to_text(ConnState::reconnecting), "reconnecting");
  // An empty object gives AppFilter{}, so both of its fields are optional.
  EXPECT_EQ(AppFilter::from_json_value(nlohmann::json::object()).value(), AppFilter{});
  EXPECT_EQ(AppFilter::from_json_text(R"({"mode":"except","apps":["x.exe"]})").value(),
            (AppFilter{FilterMode::except, {"x.exe"}}));
}

// Holds sixteen fields in the order the array form expects. The cases below edit copies of it by
// text replacement.
const char* kServerObject =
    R"({"key":"k","name":"n","country":"NL","host":"h","port":443,"uuid":"u","flow":"","security":"tls",)"
    R"("sni":"s","fingerprint":"","public_key":"","short_id":"","network":"tcp","path":"","http_host":"",)"
    R"("mode":""})";

TEST(Server, ListReading) {
  const std::string one = kServerObject;
  // Replaces the first occurrence of from. from must occur in the object, because a find result of
  // npos would make replace throw.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = one;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A list reads element by element, and each element may be an object or an array.
  Result<std::vector<Server>> r =
      Server::list_from_json_text("[" + one + "," + with("\"k\"", "\"k2\"") + "]");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].key, "k2");
  EXPECT_EQ((*r)[0].port, 443);

  // Holds the same values as kServerObject in declaration order, so the array form must equal the
  // object form.
  const std::string tuple16 = R"(["k","n","NL","h",443,"u","","tls","s","","","","tcp","","",""])";
  Result<std::vector<Server>> t = Server::list_from_json_text("[" + tuple16 + "]");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->at(0), r->at(0));

  struct Case {
    std::string text;
    std::string error;
  };
  // A bad element fails the whole list wherever it sits; the missing http_host is in the second
  // element. Port is checked as u16, so 65536, -1 and the string "443" are refused. A 15-element
  // array is one short of the 16 fields.
  const Case bad[] = {
      {"[" + one + "," + with(R"(,"http_host":"")", "") + "]", "missing field `http_host`"},
      {"[" + with("443", "65536") + "," + one + "]", "invalid value: integer `65536`, expected u16"},
      {"[" + with("443", "-1") + "]", "expected u16"},
      {"[" + with("443", "\"443\"") + "]", "expected u16"},
      {"[" + with(R"("flow":"")", R"("flow":null)") + "]", "expected a string"},
      {"[" + with(R"("uuid":"u")", R"("uuid":"u","uuid":"v")") + "]", "duplicate field `uuid`"},
      {R"([["k","n","NL","h",443,"u","","tls","s","","","","tcp","",""]])",
       "invalid length 15, expected struct Server with 16 elements"},
      {"[\"x\"]", "expected struct Server"},
      {"{}", "expected a sequence"},
      {"null", "expected a sequence"},
  };
  for (const auto& c : bad) {
    Result<std::vector<Server>> b = Server::list_from_json_text(c.text);
    ASSERT_FALSE(b.ok()) << c.text;
    EXPECT_NE(b.error().find(c.error), std::string::npos) << b.error();
  }
  // Port 0 reads as 0, so the reader applies only the u16 range.
  Result<std::vector<Server>> port0 = Server::list_from_json_text("[" + with("443", "0") + "]");
  ASSERT_TRUE(port0.ok());
  EXPECT_EQ(port0->at(0).port, 0);
  // An empty list reads as an empty vector, not an error.
  EXPECT_TRUE(Server::list_from_json_text("[]").value().empty());
}

// info may be absent, as "{}" shows. When info is an object, all four counters are required, and
// it also reads from a 4-element array. fetched_at is signed, so -5 is kept.
TEST(SubInfo, UserInfoIsRequiredAndExact) {
  Result<SubInfo> ok = SubInfo::from_json_text(
      R"({"info":{"upload":1,"download":2,"total":3,"expire":4},"title":"t","fetched_at":-5})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->info, (UserInfo{1, 2, 3, 4}));
  EXPECT_EQ(ok->fetched_at, -5);
  EXPECT_EQ(ok->problem, "");
  EXPECT_EQ(SubInfo::from_json_text("{}").value(), SubInfo{});
  EXPECT_EQ(SubInfo::from_json_text(R"({"info":[1,2,3,4]})").value().info, (UserInfo{1, 2, 3, 4}));

  // Counters are u64, so negatives and fractions are refused. 9223372036854775808 is 2^63, one
  // past the largest i64, so fetched_at refuses it.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"info":{"upload":1,"download":2,"total":3,"expire":-1}})", "expected u64"},
      {R"({"info":{"upload":1,"download":2,"total":3,"expire":1.5}})", "expected u64"},
      {R"({"info":{"upload":1,"download":2,"total":3}})", "missing field `expire`"},
      {R"({"info":[1,2,3]})", "invalid length 3, expected struct UserInfo with 4 elements"},
      {R"({"info":null})", "expected struct UserInfo"},
      {R"({"fetched_at":9223372036854775808})", "expected i64"},
  };
  for (const auto& [text, error] : bad) {
    Result<SubInfo> r = SubInfo::from_json_text(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
  }
  // 18446744073709551615 is 2^64 - 1, the largest u64, and it reads without loss.
  EXPECT_EQ(UserInfo::from_json_text("[0,0,0,18446744073709551615]").value().expire, UINT64_MAX);
}

// Absent Traffic and Account fields come out empty or zero. A 5-element Traffic array fills the
// first five fields and leaves the sixth at 0.
TEST(AccountAndTraffic, AbsentFieldsAreEmpty) {
  Result<Traffic> t = Traffic::from_json_text(R"({"date":"2026-12-13"})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, (Traffic{"2026-12-13", 0, 0, "", 0, 0}));
  EXPECT_EQ(Traffic::from_json_text(R"(["d",1,2,"m",3])").value(), (Traffic{"d", 1, 2, "m", 3, 0}));
  EXPECT_FALSE(Traffic::from_json_text(R"({"proxy":-1})").ok());
  EXPECT_EQ(Account::from_json_text(R"({"token":"t","via":"link"})").value(), (Account{"t", "", "", "link"}));
  EXPECT_FALSE(Account::from_json_text(R"({"token":null})").ok());
  // Errors from the array form name the element's expected type. A scalar where a record belongs
  // names the record's struct instead.
  EXPECT_NE(Account::from_json_text("[1]").error().find("expected a string"), std::string::npos);
  EXPECT_NE(Account::from_json_text("1").error().find("struct Account"), std::string::npos);
  EXPECT_NE(Traffic::from_json_text("true").error().find("struct Traffic"), std::string::npos);
  EXPECT_NE(SubInfo::from_json_text("\"\"").error().find("struct SubInfo"), std::string::npos);
}

// default_value() carries two direct rule sets, and reading keeps defaults for absent keys rather
// than emptying them.
TEST(RoutingRules, AbsentFieldsKeepDefaults) {
  RoutingRules d = RoutingRules::default_value();
  ASSERT_EQ(d.direct_rule_sets.size(), 2u);
  EXPECT_EQ(d.direct_rule_sets[0].tag, "geosite-category-ru");

  // Only the three named keys change; every other field must still equal the default.
  Result<RoutingRules> r = RoutingRules::from_json_value(
      nlohmann::json{{"version", 7}, {"direct_ip_cidr", {"10.0.0.0/8"}}, {"dns_direct", "9.9.9.9"}});
  ASSERT_TRUE(r.ok()) << r.error();
  RoutingRules expected = d;
  expected.version = 7;
  expected.direct_ip_cidr = {"10.0.0.0/8"};
  expected.dns_direct = "9.9.9.9";
  EXPECT_EQ(*r, expected);

  // An explicit empty list replaces the two default sets instead of falling back to them.
  Result<RoutingRules> none = RoutingRules::from_json_text(R"({"direct_rule_sets":[]})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->direct_rule_sets.empty());
  EXPECT_EQ(none->dns_remote, d.dns_remote);

  // A RuleSetRef reads from an object with keys in any order, or from an array ordered tag then
  // url.
  Result<RoutingRules> sets = RoutingRules::from_json_text(
      R"({"direct_rule_sets":[{"url":"https://u/a.srs","tag":"a"},["b","https://u/b"]]})");
  ASSERT_TRUE(sets.ok()) << sets.error();
  EXPECT_EQ(sets->direct_rule_sets,
            (std::vector<RuleSetRef>{{"a", "https://u/a.srs"}, {"b", "https://u/b"}}));

  // ["x"] fails with "expected u64" because version is the first field in declaration order. []
  // reads as all defaults, which the empty error string marks here.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"direct_rule_sets":[{"tag":"a","url":"u"},{"tag":"b"}]})", "missing field `url`"},
      {R"({"direct_rule_sets":[["a"]]})", "invalid length 1, expected struct RuleSetRef with 2 elements"},
      {R"({"direct_rule_sets":null})", "expected a sequence"},
      {R"({"version":1.5})", "expected u64"},
      {R"({"dns_remote":null})", "expected a string"},
      {R"(["x"])", "expected u64"},
      {R"([])", ""},
  };
  for (const auto& [text, error] : bad) {
    Result<RoutingRules> b = RoutingRules::from_json_text(text);
    if (error.empty()) {
      EXPECT_EQ(b.value(), d);  // an empty tuple leaves every field at its default
      continue;
    }
    ASSERT_FALSE(b.ok()) << text;
    EXPECT_NE(b.error().find(error), std::string::npos) << b.error();
  }
  EXPECT_NE(RoutingRules::from_json_text("7").error().find("struct RoutingRules"), std::string::npos);
  EXPECT_NE(RuleSetRef::list_from_json_text(R"([{"tag":1,"url":""}])").error().find("expected a string"),
            std::string::npos);
  EXPECT_NE(RuleSetRef::list_from_json_value(nlohmann::json::array({"x"})).error().find("struct RuleSetRef"),
            std::string::npos);
}

// With no mode set, to_json writes mode as null; both statuses here produce eight keys.
TEST(ConnStatus, ValueForm) {
  EXPECT_EQ(
      ConnStatus::to_json(ConnStatus{}).dump(),
      R"({"detail":"","down_speed":0,"error":"","mode":null,"now":"","since":0,"status":"off","up_speed":0})");
  // A negative since and non-ASCII error text both pass through to_json unchanged.
  ConnStatus c{ConnState::error, -3, "Не удалось", "detail", Mode::proxy, "nl-1", 10, 20};
  nlohmann::json j = ConnStatus::to_json(c);
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["mode"], "proxy");
  EXPECT_EQ(j["since"], -3);
  EXPECT_EQ(j["error"], "Не удалось");
  EXPECT_EQ(j["down_speed"], 10u);
  EXPECT_EQ(j.size(), 8u);

  // Each ConnState has one lowercase text, given both by to_text and by the status key of to_json.
  const std::pair<ConnState, std::string> texts[] = {{ConnState::off, "off"},
                                                     {ConnState::connecting, "connecting"},
                                                     {ConnState::on, "on"},
                                                     {ConnState::reconnecting, "reconnecting"},
                                                     {ConnState::error, "error"}};
  for (const auto& [state, text] : texts) {
    EXPECT_EQ(to_text(state), text);
    ConnStatus s;
    s.status = state;
    EXPECT_EQ(ConnStatus::to_json(s)["status"], text);
  }
}

// An unknown key is skipped whatever its value: also numbers no field could hold and escaped lone
// surrogates. A state file holding such a key still loads.
TEST(Records, UnknownKeysMayHoldAnyValue) {
  for (std::string_view v :
       {"1e400", "-1e400", R"("\ud800")", R"("\udc00x")", R"([1e400,{"\ud800":-0}])", "-0"}) {
    // The unknown value appears under key x before the known field and under y after it, so
    // skipping must work on either side.
    const std::string tail = std::string(R"(,"y":)") + std::string(v) + "}";
    const std::string head = std::string(R"({"x":)") + std::string(v) + ",";
    Result<Settings> settings = Settings::from_json_text(head + R"("mode":"proxy")" + tail);
    ASSERT_TRUE(settings.ok()) << v << ": " << settings.error();
    EXPECT_EQ(settings->mode, Mode::proxy);
    Result<RoutingRules> routing = RoutingRules::from_json_text(head + R"("version":3)" + tail);
    ASSERT_TRUE(routing.ok()) << v << ": " << routing.error();
    EXPECT_EQ(routing->version, 3u);
    // A further unknown key z sits inside info, so nested records skip unknown keys as well.
    Result<SubInfo> sub = SubInfo::from_json_text(
        head + R"("info":{"upload":1,"download":2,"total":3,"expire":4,"z":)" + std::string(v) + "}" + tail);
    ASSERT_TRUE(sub.ok()) << v << ": " << sub.error();
    EXPECT_EQ(sub->info.expire, 4u);
  }
}

// Unsigned fields take only non-negative integers, so "-0" is refused; the signed fetched_at takes it.
TEST(Records, UnsignedFieldsRefuseMinusZero) {
  // A complete Server object, except that port is -0.
  const std::string server = R"({"key":"k","name":"n","country":"","host":"h","port":-0,"uuid":"","flow":"",)"
                             R"("security":"","sni":"","fingerprint":"","public_key":"","short_id":"",)"
                             R"("network":"","path":"","http_host":"","mode":""})";
  const std::pair<std::string, std::function<bool(const std::string&)>> cases[] = {
      {R"({"proxy":-0})", [](const std::string& t) { return Traffic::from_json_text(t).ok(); }},
      {R"({"month_direct":-0})", [](const std::string& t) { return Traffic::from_json_text(t).ok(); }},
      {R"({"info":[0,0,0,-0]})", [](const std::string& t) { return SubInfo::from_json_text(t).ok(); }},
      {R"({"version":-0})", [](const std::string& t) { return RoutingRules::from_json_text(t).ok(); }},
      {"[" + server + "]", [](const std::string& t) { return Server::list_from_json_text(t).ok(); }},
  };
  // Each unsigned field refuses -0 in its own record, including port inside a server list.
  for (const auto& [text, reads] : cases) EXPECT_FALSE(reads(text)) << text;
  EXPECT_EQ(SubInfo::from_json_text(R"({"fetched_at":-0})").value().fetched_at, 0);
}

// Every record may be given as the array of its field values in declaration order.
TEST(Records, AccountAndSubInfoFromTheirArrayForms) {
  // Account's array order is token, a URL, a name, then via. A shorter array leaves the rest
  // empty, and a fifth element is refused.
  EXPECT_EQ(Account::from_json_text(R"(["t","https://s.example/s/k","Имя","link"])").value(),
            (Account{"t", "https://s.example/s/k", "Имя", "link"}));
  EXPECT_EQ(Account::from_json_text(R"(["t","u"])").value(), (Account{"t", "u", "", ""}));
  EXPECT_NE(
      Account::from_json_text(R"(["t","u","n","v","x"])").error().find("struct Account with 4 elements"),
      std::string::npos);
  // SubInfo's array order is info, title, fetched_at, problem, and its info element may itself be
  // an array or an object.
  EXPECT_EQ(SubInfo::from_json_text(R"([[1,2,3,4],"Pro",-5,"problem"])").value(),
            (SubInfo{{1, 2, 3, 4}, "Pro", -5, "problem"}));
  EXPECT_EQ(SubInfo::from_json_text(R"([{"upload":1,"download":2,"total":3,"expire":4},"Pro"])").value(),
            (SubInfo{{1, 2, 3, 4}, "Pro", 0, ""}));
  EXPECT_FALSE(SubInfo::from_json_text(R"(["Pro",[1,2,3,4]])").ok());  // out of declaration order
  EXPECT_NE(
      SubInfo::from_json_text(R"([[1,2,3,4],"",0,"",1])").error().find("struct SubInfo with 4 elements"),
      std::string::npos);
}

}  // namespace
}  // namespace rvpn
