// Diagnostics while connected in proxy mode: the site check goes through the stand-in core's mixed
// port and reaches a local web server.
#include <httplib.h>

#include <atomic>
#include <thread>

#include "engine_fixture.h"
#include "page/diagnostics.h"

namespace rvpn {
namespace {

class DiagnosticsProxyMode : public testing::EngineFixture {};

TEST_F(DiagnosticsProxyMode, SiteCheckGoesThroughTheCoresMixedPort) {
  httplib::Server web;
  std::atomic<int> hits{0};
  web.Get("/generate_204", [&](const httplib::Request&, httplib::Response& res) {
    hits.fetch_add(1);
    res.status = 204;
  });
  const int port = web.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { web.listen_after_bind(); });
  while (port > 0 && !web.is_running()) std::this_thread::yield();  // else a stop could be lost

  start();
  auto connected = run(app->connect());
  ASSERT_TRUE(connected.ok()) << connected.error();

  DiagTargets targets;
  targets.resolver_host = "127.0.0.1";
  targets.resolver_port = 1;
  targets.ru_site_host = "127.0.0.1";
  targets.ru_site_port = static_cast<std::uint16_t>(port);
  targets.search_host = "localhost";
  targets.sites_url = "http://127.0.0.1:" + std::to_string(port) + "/generate_204";
  targets.sites_name = "video.test";
  const nlohmann::json answer = run(run_diagnostics(*app, targets));
  ASSERT_EQ(answer["steps"].size(), 4u) << answer.dump(1);
  EXPECT_EQ(
      answer["steps"][3],
      (nlohmann::json{
          {"id", "sites"}, {"note", "video.test открывается"}, {"ok", true}, {"title", "Сайты через VPN"}}));
  EXPECT_EQ(hits.load(), 1);

  run(app->disconnect());
  web.stop();
  serving.join();
}

}  // namespace
}  // namespace rvpn
