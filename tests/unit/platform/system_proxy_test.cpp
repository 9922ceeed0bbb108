#include "system_proxy.h"

#include <gio/gio.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <thread>
#include <vector>

namespace rvpn {
namespace {

// GIO picks its settings backend once, when first used: switch to the in-memory backend before
// any test runs, so the user's real proxy settings are never read or written.
const bool kMemoryBackend = [] {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

constexpr std::string_view kOverride =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";

// Direct access to the schema, to set up states the module never writes and to look behind it.
class SystemProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kMemoryBackend);
    main_ = g_settings_new("org.gnome.system.proxy");
    http_ = g_settings_new("org.gnome.system.proxy.http");
    https_ = g_settings_new("org.gnome.system.proxy.https");
    for (const char* key : {"mode", "ignore-hosts"}) g_settings_reset(main_, key);
    for (GSettings* s : {http_, https_}) {
      g_settings_reset(s, "host");
      g_settings_reset(s, "port");
    }
  }
  void TearDown() override {
    for (GSettings* s : {main_, http_, https_}) g_object_unref(s);
  }

  std::string mode() { return take(g_settings_get_string(main_, "mode")); }
  bool mode_written() {
    GVariant* v = g_settings_get_user_value(main_, "mode");
    if (v) g_variant_unref(v);
    return v != nullptr;
  }
  std::string host(GSettings* s) { return take(g_settings_get_string(s, "host")); }
  void set_http(const char* host, int port) {
    g_settings_set_string(http_, "host", host);
    g_settings_set_int(http_, "port", port);
  }
  static std::string take(gchar* s) {
    std::string out(s);
    g_free(s);
    return out;
  }

  GSettings* main_ = nullptr;
  GSettings* http_ = nullptr;
  GSettings* https_ = nullptr;
};

TEST_F(SystemProxy, EnableSwitchesMode) {
  ASSERT_TRUE(set_proxy_enable(true));
  EXPECT_EQ(mode(), "manual");
  ASSERT_TRUE(set_proxy_enable(false));
  EXPECT_EQ(mode(), "none");
}

TEST_F(SystemProxy, SetServerWritesBothChildrenAndBypassList) {
  ASSERT_TRUE(set_system_proxy("127.0.0.1", 12080, kOverride));
  EXPECT_EQ(mode(), "none") << "setting the server does not switch the proxy on";
  for (GSettings* s : {http_, https_}) {
    EXPECT_EQ(host(s), "127.0.0.1");
    EXPECT_EQ(g_settings_get_int(s, "port"), 12080);
  }
  gchar** hosts = g_settings_get_strv(main_, "ignore-hosts");
  std::vector<std::string> got(hosts, hosts + g_strv_length(hosts));
  g_strfreev(hosts);
  EXPECT_EQ(got, ignore_hosts_from_override(kOverride));
  EXPECT_EQ(read_proxy_server(), "127.0.0.1:12080");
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
  };
  for (const auto& c : cases) {
    set_http(c.host, c.port);
    g_settings_set_string(main_, "mode", "manual");
    reset_system_proxy(12080);
    EXPECT_EQ(mode(), c.switched_off ? "none" : "manual") << c.host << ":" << c.port;
    // Host and port stay either way.
    EXPECT_EQ(host(http_), c.host);
    EXPECT_EQ(g_settings_get_int(http_, "port"), c.port);
  }
}

TEST_F(SystemProxy, ResetWritesEvenWhenAlreadyOff) {
  set_http("127.0.0.1", 12080);
  ASSERT_FALSE(mode_written());  // mode is "none" by default, never written
  reset_system_proxy(12080);
  EXPECT_TRUE(mode_written());
  EXPECT_EQ(mode(), "none");
}

TEST_F(SystemProxy, ResetLeavesAutoConfigurationAlone) {
  // In "auto" mode a configuration script decides; a leftover http host of ours is not in use.
  set_http("127.0.0.1", 12080);
  g_settings_set_string(main_, "mode", "auto");
  EXPECT_EQ(read_proxy_server(), std::nullopt);
  reset_system_proxy(12080);
  EXPECT_EQ(mode(), "auto");
}

TEST_F(SystemProxy, KeepsServerAndBypassListAfterReset) {
  ASSERT_TRUE(set_system_proxy("127.0.0.1", 12080, kOverride));
  ASSERT_TRUE(set_proxy_enable(true));
  reset_system_proxy(12080);
  EXPECT_EQ(mode(), "none");
  EXPECT_EQ(read_proxy_server(), "127.0.0.1:12080");
  EXPECT_EQ(host(https_), "127.0.0.1");
  gchar** hosts = g_settings_get_strv(main_, "ignore-hosts");
  EXPECT_EQ(g_strv_length(hosts), ignore_hosts_from_override(kOverride).size());
  g_strfreev(hosts);
}

TEST_F(SystemProxy, MissingSchemaIsAClearFailure) {
  constexpr std::string_view kMissing = "org.example.no.such.proxy";
  const auto on = set_proxy_enable(true, kMissing);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "схема настроек org.example.no.such.proxy не установлена");
  EXPECT_FALSE(set_system_proxy("127.0.0.1", 1, "", kMissing));
  EXPECT_EQ(read_proxy_server(kMissing), std::nullopt);
  reset_system_proxy(1, kMissing);  // nothing to do, nothing to crash on
  // A schema that exists but lacks the keys (its child schemas here) is missing as well.
  EXPECT_FALSE(set_proxy_enable(true, "org.gnome.system.proxy.http"));
}

TEST(IgnoreHosts, FromOverrideList) {
  EXPECT_EQ(ignore_hosts_from_override(kOverride).front(), "localhost");
  const std::vector<std::string> want = {
      "localhost", "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/16", "192.168.1.0/24", "*.corp",
      "1.2.3.4.*", "300.*",       "a.*",        "::1",           "10..*",          "255.0.0.0/8",
  };
  EXPECT_EQ(
      ignore_hosts_from_override(" localhost ;127.*;;10.*;172.16.*;192.168.1.*;*.corp;1.2.3.4.*;300.*;a.*;"
                                 "<local>;::1;10..*;255.*"),
      want);
  EXPECT_TRUE(ignore_hosts_from_override("").empty());
  EXPECT_TRUE(ignore_hosts_from_override("<local>").empty());
}

TEST_F(SystemProxy, CallsFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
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
  EXPECT_TRUE(mode_now == "manual" || mode_now == "none");
}

}  // namespace
}  // namespace rvpn
