// A connect with the real back-end client against the fake back end and the stand-in core: account,
// subscription and routing are refreshed before the configuration is written; a network failure goes
// on with the cached servers; the subscription's own verdicts stop the connect and leave a running
// core alone.
#include <set>

#include "backend/backend_client.h"
#include "engine_fixture.h"
#include "fake_backend.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

// Paths on the fake back end for the account answer and the routing rules.
constexpr const char* kMe = "/app/api/desktop/me";
constexpr const char* kRouting = "/app/api/desktop/routing";
const std::string kRuleSetBody(40, 's');  // long enough to be a rule set

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ConnectRefresh : public testing::EngineFixture {
 protected:
  // One fake back end serves the whole suite; SetUp clears its replies and recorded requests
  // before each test.
  static void SetUpTestSuite() { fake_ = new testing::FakeBackend(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    EngineFixture::SetUp();
    fake_->reset();
    settings.ru_direct = true;  // the routing rules reach the configuration
  }
  void TearDown() override {
    // Lets go of any request the fake is holding back, so the engine's teardown does not wait on
    // it.
    fake_->release_stalls();
    EngineFixture::TearDown();
  }

  // The App with the real back-end client, trusting the fake's CA.
  void start_with_backend() {
    BackendEnv env;
    env.origin = fake_->origin();
    // A fixed device description, so each connect identifies the same device.
    env.device = [] { return DeviceInfo{"0123456789abcdef0123456789abcdef", "Debian GNU/Linux 12", "box"}; };
    const std::string ca = fake_->ca_file();
    start([&](AppInit& init) {
      init.backend = std::make_shared<BackendClient>(env);
      // Copies `ca` into the factory so it stays usable after this function has returned.
      init.make_http = [ca] {
        HttpClientOptions o;
        o.ca_file = ca;
        return HttpClient::create(o);
      };
      // A 300 ms start check keeps each connect in these tests short.
      init.engine.core_start_check = std::chrono::milliseconds(300);
    });
  }

  static Reply subscription(const std::vector<std::string>& names) {
    std::string body;
    int n = 1;
    for (const auto& name : names)
      body += "vless://id@192.0.2." + std::to_string(n++) + ":443#" + name + "\n";
    return Reply::text(body).header("profile-title", "Test");
  }

  nlohmann::json config() const {
    std::ifstream in(data_ / "config.json");
    return nlohmann::json::parse(in);
  }
  std::string config_text() const { return read_text(data_ / "config.json"); }
  // Tags of the server outbounds in the written configuration.
  std::set<std::string> server_outbounds() const {
    std::set<std::string> tags;
    const nlohmann::json written = config();
    for (const auto& o : written["outbounds"]) {
      if (o["type"] == "vless") tags.insert(o["tag"].get<std::string>());
    }
    return tags;
  }

  static inline testing::FakeBackend* fake_ = nullptr;
};

TEST_F(ConnectRefresh, AccountSubscriptionAndRoutingAreFreshInTheWrittenConfiguration) {
  // The account answer moves the subscription to a new link, whose servers replace the cached ones.
  save_account(data_, Account{"tok", fake_->https_url("/s/old"), "Имя", "telegram"});
  // The account answer names a new link, so the connect must fetch /s/new rather than the saved
  // /s/old.
  fake_->set(kMe, Reply::json({{"sub_url", fake_->https_url("/s/new")}, {"name", "Новое"}}));
  fake_->set("/s/old", subscription({"Old"}));
  fake_->set("/s/new", subscription({"Amsterdam", "Berlin"}));
  fake_->set(kRouting,
             Reply::json({{"version", 9},
                          {"direct_domain_suffix", {"direct.test"}},
                          {"direct_rule_sets", {{{"tag", "geoip-ru"}, {"url", "/rs/geoip-ru.srs"}}}}}));
  fake_->set("/rs/geoip-ru.srs", Reply::text(kRuleSetBody));
  start_with_backend();

  auto r = run(app->connect());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(status(), ConnState::on);

  std::vector<std::string> paths;
  for (const auto& req : fake_->requests()) paths.push_back(req.path);
  // The order is checked too: account first, then the subscription it named, then routing, then
  // the rule set it lists; /s/old is never requested.
  EXPECT_EQ(paths, (std::vector<std::string>{kMe, "/s/new", kRouting, "/rs/geoip-ru.srs"}));
  EXPECT_EQ(load_account(data_).sub_url, fake_->https_url("/s/new"));
  EXPECT_EQ(load_servers(data_).size(), 2u);

  // The names Amsterdam and Berlin appear as the tags "amsterdam" and "berlin"; the old server is
  // gone.
  EXPECT_EQ(server_outbounds(), (std::set<std::string>{"amsterdam", "berlin"}));
  const std::string text = config_text();
  EXPECT_NE(text.find("\"direct.test\""), std::string::npos) << "the fetched routing rules";
  const nlohmann::json written = config();
  const nlohmann::json& rule_sets = written["route"]["rule_set"];
  ASSERT_EQ(rule_sets.size(), 1u) << "the downloaded rule set is available";
  EXPECT_EQ(rule_sets[0]["tag"], "geoip-ru");
  EXPECT_TRUE(fs::exists(data_ / "rules" / "geoip-ru.srs"));

  // The page saw the new servers with the state that turned on.
  const auto on = shell->events_named("state").back();
  EXPECT_EQ(on["conn"]["status"], "on");
  EXPECT_EQ(on["servers"].size(), 2u);
  run(app->disconnect());
}

TEST_F(ConnectRefresh, FailuresThatAreNotTheSubscriptionsVerdictGoOnWithCachedServers) {
  struct Case {
    const char* name;
    std::string link;
  };
  const Case cases[] = {
      {"nobody listens", "https://127.0.0.1:1/s/1"},
      {"server error", "/s/broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for every case because SetUp resets the fake.
    fake_->set("/s/broken", Reply::text("", 500));
    // A link starting with "/" is made absolute against the fake's origin; the account has no
    // token.
    save_account(data_, Account{"", c.link.starts_with("/") ? fake_->https_url(c.link) : c.link, "", "link"});
    start_with_backend();
    auto r = run(app->connect());
    ASSERT_TRUE(r.ok()) << r.error();
    // The outbounds are the servers already cached by the fixture, since no new list arrived.
    EXPECT_EQ(server_outbounds(), (std::set<std::string>{"nl-1", "de-1"}));
    // Only the server-error case reaches the fake's /s/broken.
    EXPECT_EQ(fake_->requests_to("/s/broken").size(), c.link == "/s/broken" ? 1u : 0u);
    run(app->disconnect());
    // TearDown then SetUp gives the next case a fresh engine and a reset fake.
    TearDown();
    SetUp();
  }
}

TEST_F(ConnectRefresh, TheSubscriptionsVerdictStopsTheConnectAndLeavesTheRunningCore) {
  struct Case {
    Reply reply;
    std::string text;
  };
  // A 404, a single line naming "device limit", and a body with no servers: each is read as the
  // subscription's own verdict, with the listed text.
  const Case cases[] = {
      {Reply::text("", 404), "Подписка не найдена. Проверьте ссылку."},
      {Reply::text("vless://id@0.0.0.0:1#device limit\n"), "Достигнут лимит устройств"},
      {Reply::text("\n"), "В подписке нет серверов. Возможно, она закончилась."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    save_account(data_, Account{"", fake_->https_url("/s/1"), "", "link"});
    fake_->set("/s/1", subscription({"Amsterdam"}));
    start_with_backend();
    // A first good connect leaves a running core, a written configuration and a servers file to
    // compare against.
    ASSERT_TRUE(run(app->connect()).ok());
    const pid_t core = core_pid();
    const std::string written = config_text();
    const std::string servers_file = read_text(data_ / "servers.json");

    // From here on the subscription answers with the verdict under test.
    fake_->set("/s/1", c.reply);
    auto r = run(app->connect());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(status(), ConnState::error);
    EXPECT_EQ(core_pid(), core) << "the refresh fails before the old core is stopped";
    EXPECT_FALSE(testing::process_gone(core));
    // The system proxy still names our port while the old core keeps running.
    EXPECT_TRUE(testing::proxy_names(app->proxy_port));
    EXPECT_EQ(config_text(), written) << "no configuration written";
    EXPECT_EQ(read_text(data_ / "servers.json"), servers_file);
    const auto last = shell->events_named("state").back();
    EXPECT_EQ(last["conn"]["error"], c.text);
    EXPECT_EQ(last["sub"]["problem"], c.text);
    EXPECT_EQ(last["servers"].size(), 1u) << "the servers of the last good download stay";

    run(app->disconnect());
    // Only the disconnect stops the core the failed connect left alone.
    EXPECT_TRUE(testing::process_gone(core));
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace rvpn
