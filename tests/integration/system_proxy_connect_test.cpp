// The system proxy as a proxy-mode connect and disconnect leave it, seen from a settings backend that
// records every write and push and can refuse a key: the switch-over is written in a fixed order and
// announced once at its end, the first refused write ends it, and the new core keeps running.
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "../unit/recording_gsettings.h"

namespace rvpn {
namespace {

using Log = std::vector<std::string>;

// After the fixture header, whose memory backend this one replaces.
const bool kRecordingGSettings = [] {
  testing::select_recording_gsettings();
  return true;
}();

class SystemProxyConnect : public testing::EngineFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kRecordingGSettings);
    ASSERT_STREQ(std::getenv("GSETTINGS_BACKEND"), "rvpn-test-recording");
    clear_settings();
    EngineFixture::SetUp();
    record().take_log();
  }
  void TearDown() override {
    record().refuse({});
    EngineFixture::TearDown();
  }

  static testing::GSettingsRecord& record() { return testing::GSettingsRecord::get(); }

  // Back to the schema's defaults, unrecorded.
  static void clear_settings() {
    auto& r = record();
    std::lock_guard lock(r.mu);
    for (auto& [key, value] : r.values) g_variant_unref(value);
    r.values.clear();
  }

  void start_fast() {
    start([](AppInit& init) { init.engine.core_start_check = std::chrono::milliseconds(300); });
  }

  // The writes of the switch-over for this App's port, in their order.
  Log switch_over() const {
    const std::string port = std::to_string(app->proxy_port);
    return {
        "/system/proxy/mode='manual'",
        "/system/proxy/http/host='127.0.0.1'",
        "/system/proxy/http/port=" + port,
        "/system/proxy/https/host='127.0.0.1'",
        "/system/proxy/https/port=" + port,
        "/system/proxy/ignore-hosts=['localhost', '127.0.0.0/8', '10.0.0.0/8', '172.16.0.0/16', "
        "'172.17.0.0/16', '172.18.0.0/16', '172.19.0.0/16', '172.20.0.0/16', '172.21.0.0/16', "
        "'172.22.0.0/16', '172.23.0.0/16', '172.24.0.0/16', '172.25.0.0/16', '172.26.0.0/16', "
        "'172.27.0.0/16', '172.28.0.0/16', '172.29.0.0/16', '172.30.0.0/16', '172.31.0.0/16', "
        "'192.168.0.0/16']",
    };
  }
};

TEST_F(SystemProxyConnect, ConnectWritesInOrderAndAnnouncesOnceDisconnectSwitchesOff) {
  start_fast();
  record().take_log();  // the start-up reset found nothing of ours
  ASSERT_TRUE(run(app->connect()).ok());
  Log want = switch_over();
  want.push_back("sync");
  EXPECT_EQ(record().take_log(), want) << "nothing announced before the last value is written";
  EXPECT_TRUE(testing::proxy_names(app->proxy_port));

  run(app->disconnect());
  EXPECT_EQ(record().take_log(), (Log{"/system/proxy/mode='none'", "sync"}))
      << "switched off; server and bypass list stay";
  EXPECT_EQ(read_proxy_server(), "127.0.0.1:" + std::to_string(app->proxy_port));
}

TEST_F(SystemProxyConnect, TheFirstRefusedWriteEndsTheSwitchOverAndTheCoreKeepsRunning) {
  const char* texts[] = {
      "настройка org.gnome.system.proxy mode недоступна для записи",
      "настройка org.gnome.system.proxy.http host недоступна для записи",
      "настройка org.gnome.system.proxy.http port недоступна для записи",
      "настройка org.gnome.system.proxy.https host недоступна для записи",
      "настройка org.gnome.system.proxy.https port недоступна для записи",
      "настройка org.gnome.system.proxy ignore-hosts недоступна для записи",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    start_fast();
    const Log sequence = switch_over();
    const std::string key = sequence[i].substr(0, sequence[i].find('='));
    SCOPED_TRACE(key);
    record().refuse({key});
    record().take_log();

    auto r = run(app->connect());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("Не удалось включить системный прокси: ") + texts[i]);
    Log want(sequence.begin(), sequence.begin() + static_cast<std::ptrdiff_t>(i));
    want.push_back("refused " + key);
    EXPECT_EQ(record().take_log(), want) << "no write after the refused one, no announcement";
    EXPECT_EQ(status(), ConnState::error);
    EXPECT_EQ(backend->fails, 1);

    const pid_t core = core_pid();
    ASSERT_GT(core, 0) << "the new core stays until the next stop";
    EXPECT_FALSE(testing::process_gone(core));
    run(app->disconnect());
    EXPECT_TRUE(testing::process_gone(core));
    EXPECT_EQ(core_pid(), -1);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace rvpn
