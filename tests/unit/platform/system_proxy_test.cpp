/*
 * Tests the system proxy module against the recording GSettings backend. Each test starts from
 * schema defaults with no refused keys and an empty log, calls the module, and compares the
 * backend's logged writes and pushes with an expected sequence. Enabling writes the mode, then the
 * http and https host and port, then the bypass list, followed by one push. A refused write ends
 * that sequence with no push. Resetting writes only the mode, and only when the stored http server
 * is exactly ours. `ignore_hosts_from_override` turns a semicolon-separated override list into the
 * bypass entries.
 */
#include "system_proxy.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../recording_gsettings.h"

namespace rvpn {
namespace {

using Log = std::vector<std::string>;

// Semicolon-separated; the trailing "<local>" yields no bypass entry.
constexpr std::string_view kOverride =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";

// The bypass list that kOverride becomes, as the backend prints it.
constexpr const char* kIgnoreHosts =
    "/system/proxy/ignore-hosts=['localhost', '127.0.0.0/8', '10.0.0.0/8', '172.16.0.0/16', "
    "'172.17.0.0/16', '172.18.0.0/16', '172.19.0.0/16', '172.20.0.0/16', '172.21.0.0/16', "
    "'172.22.0.0/16', '172.23.0.0/16', '172.24.0.0/16', '172.25.0.0/16', '172.26.0.0/16', "
    "'172.27.0.0/16', '172.28.0.0/16', '172.29.0.0/16', '172.30.0.0/16', '172.31.0.0/16', "
    "'192.168.0.0/16']";

// The writes of a server and bypass list at 127.0.0.1:12080, in their order.
const Log kServerWrites = {
    "/system/proxy/http/host='127.0.0.1'",
    "/system/proxy/http/port=12080",
    "/system/proxy/https/host='127.0.0.1'",
    "/system/proxy/https/port=12080",
    kIgnoreHosts,
};

// `a` is taken by value, so the copy is extended and returned while the caller's log stays as it
// was.
Log concat(Log a, const Log& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Direct access to the schema, to set up states the module never writes and to look behind it.
class SystemProxy : public ::testing::Test {
 protected:
  // The backend must be selected before the first g_settings_new. Resetting the keys makes every
  // test start from the schema defaults. take_log then empties whatever an earlier test left in
  // the shared log.
  void SetUp() override {
    testing::select_recording_gsettings();
    main_ = g_settings_new("org.gnome.system.proxy");
    http_ = g_settings_new("org.gnome.system.proxy.http");
    https_ = g_settings_new("org.gnome.system.proxy.https");
    for (const char* key : {"mode", "ignore-hosts"}) g_settings_reset(main_, key);
    for (GSettings* s : {http_, https_}) {
      g_settings_reset(s, "host");
      g_settings_reset(s, "port");
    }
    refuse({});
    take_log();
  }
  // Refusals live in the process-wide record, so they are cleared here to keep them out of the
  // next test.
  void TearDown() override {
    refuse({});
    for (GSettings* s : {main_, http_, https_}) g_object_unref(s);
  }

  // What the backend saw since the last call.
  static Log take_log() { return testing::GSettingsRecord::get().take_log(); }
  // Replaces the whole refused set; an empty set allows every write.
  static void refuse(std::set<std::string> keys) { testing::GSettingsRecord::get().refuse(std::move(keys)); }

  std::string mode() { return take(g_settings_get_string(main_, "mode")); }
  std::string host(GSettings* s) { return take(g_settings_get_string(s, "host")); }
  void set_http(const char* host, int port) {
    g_settings_set_string(http_, "host", host);
    g_settings_set_int(http_, "port", port);
  }
  // g_settings_get_string returns a new copy that the caller must free; the text is copied out
  // first.
  static std::string take(gchar* s) {
    std::string out(s);
    g_free(s);
    return out;
  }

  GSettings* main_ = nullptr;
  GSettings* http_ = nullptr;
  GSettings* https_ = nullptr;
};

TEST_F(SystemProxy, EnableSwitchesModeAndPushesIt) {
  ASSERT_TRUE(set_proxy_enable(true));
  // Switching on or off writes only the mode, then pushes once.
  EXPECT_EQ(take_log(), (Log{"/system/proxy/mode='manual'", "sync"}));
  ASSERT_TRUE(set_proxy_enable(false));
  EXPECT_EQ(take_log(), (Log{"/system/proxy/mode='none'", "sync"}));
  EXPECT_EQ(mode(), "none");
}

TEST_F(SystemProxy, SetServerWritesBothChildrenAndBypassListInOrder) {
  ASSERT_TRUE(set_system_proxy("127.0.0.1", 12080, kOverride));
  EXPECT_EQ(take_log(), concat(kServerWrites, {"sync"})) << "no mode write: the proxy is not switched on";
  // The server reads back although the mode is still at its default.
  EXPECT_EQ(read_proxy_server(), "127.0.0.1:12080");
}

TEST_F(SystemProxy, EnableSequenceWritesModeServerAndBypassListThenPushesOnce) {
  ASSERT_TRUE(enable_system_proxy("127.0.0.1", 12080, kOverride));
  EXPECT_EQ(take_log(), concat(concat({"/system/proxy/mode='manual'"}, kServerWrites), {"sync"}));
  EXPECT_EQ(mode(), "manual");
  EXPECT_EQ(host(https_), "127.0.0.1");
  EXPECT_EQ(g_settings_get_int(https_, "port"), 12080);
}

TEST_F(SystemProxy, FirstRefusedWriteEndsTheSequenceWithoutAPush) {
  // Refusing each key of the enable sequence in turn: the writes before it stay, nothing after it
  // is attempted, and the change is not pushed.
  const Log sequence = concat({"/system/proxy/mode='manual'"}, kServerWrites);
  // The expected error for each step, in the same order as `sequence`.
  const char* texts[] = {
      "настройка org.gnome.system.proxy mode недоступна для записи",
      "настройка org.gnome.system.proxy.http host недоступна для записи",
      "настройка org.gnome.system.proxy.http port недоступна для записи",
      "настройка org.gnome.system.proxy.https host недоступна для записи",
      "настройка org.gnome.system.proxy.https port недоступна для записи",
      "настройка org.gnome.system.proxy ignore-hosts недоступна для записи",
  };
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    // The key is the entry up to '='. For example, "/system/proxy/http/port=12080" gives
    // "/system/proxy/http/port", the name the backend refuses under.
    const std::string key = sequence[i].substr(0, sequence[i].find('='));
    // Each round replaces the refused set, so exactly one key is refused at a time.
    refuse({key});
    const auto r = enable_system_proxy("127.0.0.1", 12080, kOverride);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), texts[i]);
    // The first i writes succeed. For example, with i = 2 (the http port) the log holds the mode
    // and the http host, then the refusal, and no "sync".
    Log want(sequence.begin(), sequence.begin() + static_cast<std::ptrdiff_t>(i));
    want.push_back("refused " + key);
    EXPECT_EQ(take_log(), want) << key;
  }
  // The same rule for the single calls.
  refuse({"/system/proxy/https/host"});
  EXPECT_FALSE(set_system_proxy("127.0.0.1", 12080, kOverride));
  // The http host and port pass, the https host is refused, and the bypass list and push never
  // come.
  EXPECT_EQ(take_log(), (Log{kServerWrites[0], kServerWrites[1], "refused /system/proxy/https/host"}));
  refuse({"/system/proxy/mode"});
  EXPECT_FALSE(set_proxy_enable(true));
  EXPECT_EQ(take_log(), (Log{"refused /system/proxy/mode"}));
}

TEST_F(SystemProxy, ResetSwitchesOffOnlyOurExactServer) {
  struct Case {
    const char* host;
    int port;
    bool switched_off;
  };
  const Case cases[] = {
      {"127.0.0.1", 12080, true},   {"http=127.0.0.1", 12080, false}, {"127.0.0.1", 12081, false},
      {"127.0.0.1 ", 12080, false}, {"localhost", 12080, false},      {"", 12080, false},
      {"127.0.0.1", 2080, false},   {"127.0.0.1", 1208, false},
  };
  for (const auto& c : cases) {
    set_http(c.host, c.port);
    // These direct writes are logged as well; the take_log below drops them so only the reset's
    // own writes are compared.
    g_settings_set_string(main_, "mode", "manual");
    take_log();
    reset_system_proxy(12080);
    // Only the mode is written, and pushed; host, port and bypass list stay either way.
    const Log want = c.switched_off ? Log{"/system/proxy/mode='none'", "sync"} : Log{};
    EXPECT_EQ(take_log(), want) << c.host << ":" << c.port;
    EXPECT_EQ(mode(), c.switched_off ? "none" : "manual") << c.host << ":" << c.port;
    EXPECT_EQ(host(http_), c.host);
    EXPECT_EQ(g_settings_get_int(http_, "port"), c.port);
  }
}

TEST_F(SystemProxy, ResetWritesAndPushesEvenWhenAlreadyOff) {
  set_http("127.0.0.1", 12080);
  take_log();
  // SetUp reset the mode, so it reads back as the default.
  ASSERT_EQ(mode(), "none");  // the schema's default, never written
  reset_system_proxy(12080);
  EXPECT_EQ(take_log(), (Log{"/system/proxy/mode='none'", "sync"}));
}

TEST_F(SystemProxy, ResetWithARefusedWriteLeavesTheProxyOn) {
  set_http("127.0.0.1", 12080);
  g_settings_set_string(main_, "mode", "manual");
  take_log();
  refuse({"/system/proxy/mode"});
  reset_system_proxy(12080);
  // Unlike the enable sequence, a refused write here is still followed by a push.
  EXPECT_EQ(take_log(), (Log{"refused /system/proxy/mode", "sync"}));
  EXPECT_EQ(mode(), "manual");
}

TEST_F(SystemProxy, ResetLeavesAutoConfigurationAlone) {
  // In "auto" mode a configuration script decides; a leftover http host of ours is not in use.
  set_http("127.0.0.1", 12080);
  g_settings_set_string(main_, "mode", "auto");
  take_log();
  // In "auto" mode no server is reported, so the reset finds nothing of ours to switch off.
  EXPECT_EQ(read_proxy_server(), std::nullopt);
  reset_system_proxy(12080);
  EXPECT_EQ(take_log(), Log{});
  EXPECT_EQ(mode(), "auto");
}

TEST_F(SystemProxy, KeepsServerAndBypassListAfterReset) {
  ASSERT_TRUE(enable_system_proxy("127.0.0.1", 12080, kOverride));
  reset_system_proxy(12080);
  EXPECT_EQ(mode(), "none");
  EXPECT_EQ(read_proxy_server(), "127.0.0.1:12080");
  EXPECT_EQ(host(https_), "127.0.0.1");
  gchar** hosts = g_settings_get_strv(main_, "ignore-hosts");
  // The stored list has as many entries as the conversion produces from kOverride.
  EXPECT_EQ(g_strv_length(hosts), ignore_hosts_from_override(kOverride).size());
  g_strfreev(hosts);
}

TEST_F(SystemProxy, MissingSchemaIsAClearFailure) {
  constexpr std::string_view kMissing = "org.example.no.such.proxy";
  // A schema id that is not installed makes each call fail with an error instead of aborting.
  const auto on = set_proxy_enable(true, kMissing);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "схема настроек org.example.no.such.proxy не установлена");
  EXPECT_FALSE(set_system_proxy("127.0.0.1", 1, "", kMissing));
  EXPECT_FALSE(enable_system_proxy("127.0.0.1", 1, "", kMissing));
  EXPECT_EQ(read_proxy_server(kMissing), std::nullopt);
  reset_system_proxy(1, kMissing);  // nothing to do, nothing to crash on
  // A schema that exists but lacks the keys (its child schemas here) is missing as well.
  EXPECT_FALSE(set_proxy_enable(true, "org.gnome.system.proxy.http"));
  // None of the failing calls above reached the backend.
  EXPECT_EQ(take_log(), Log{}) << "nothing written or pushed";
}

TEST(IgnoreHosts, FromOverrideList) {
  EXPECT_EQ(ignore_hosts_from_override(kOverride).front(), "localhost");
  const std::vector<std::string> want = {
      "localhost", "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/16", "192.168.1.0/24", "255.0.0.0/8",
      "*.corp",    "1.2.3.4.*",   "300.*",      "a.*",           "10..*",          "::1",
  };
  EXPECT_EQ(ignore_hosts_from_override(" localhost ;127.*;;10.*;172.16.*;192.168.1.*;255.*;*.corp;1.2.3.4.*;"
                                       "300.*;a.*;10..*;<local>;::1;"),
            want);
  EXPECT_TRUE(ignore_hosts_from_override("").empty());
  EXPECT_TRUE(ignore_hosts_from_override("<local>").empty());
}

TEST_F(SystemProxy, CallsFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Four threads alternate switching on and off while resetting with different ports and
    // reading, to exercise concurrent calls into the module.
    threads.emplace_back([i] {
      for (int k = 0; k < 20; ++k) {
        EXPECT_TRUE(set_proxy_enable(k % 2 == 0));
        reset_system_proxy(static_cast<std::uint16_t>(12000 + i));
        (void)read_proxy_server();
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto mode_now = mode();
  // After the races the mode must be one of the two values the calls write, never anything else.
  EXPECT_TRUE(mode_now == "manual" || mode_now == "none");
}

}  // namespace
}  // namespace rvpn
