#include "engine/engine.h"

#include <algorithm>

#include "local_port.h"
#include "normalize.h"
#include "random.h"
#include "state_files.h"
#include "system_proxy.h"
#include "version.h"

namespace rvpn {

struct App::Loaded {
  Settings settings;
  Account account;
  std::vector<Server> servers;
  SubInfo sub;
  RoutingRules routing;
  Traffic traffic;
};

LocalDate local_date(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char day[32], month[32];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  std::strftime(month, sizeof month, "%Y-%m", &local);
  return {day, month};
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void roll_over(Traffic& traffic, const LocalDate& today) {
  if (traffic.date != today.day) {
    traffic.date = today.day;
    traffic.proxy = 0;
    traffic.direct = 0;
  }
  if (traffic.month != today.month) {
    traffic.month = today.month;
    traffic.month_proxy = 0;
    traffic.month_direct = 0;
  }
}

Result<std::shared_ptr<App>> App::create(AppInit init) {
  const auto& dir = init.data_dir;
  Loaded loaded{load_settings(dir), load_account(dir), load_servers(dir),
                load_sub_info(dir), load_routing(dir), load_traffic(dir)};
  std::erase_if(loaded.servers, [](const Server& s) { return is_placeholder_server(s); });
  roll_over(loaded.traffic, local_date(init.clock()));

  const std::uint16_t proxy = pick_free_port(init.preferred_proxy_port);
  // Before the HTTP client exists: a proxy left on by a run that ended without disconnecting
  // would otherwise point at a port nothing serves.
  reset_system_proxy(proxy);

  auto client = init.make_http();
  if (!client) return Error{client.error()};

  // The two ports are drawn apart: when both preferred ports are taken the system could hand out
  // the same free port twice, and the core could not bind both.
  std::uint16_t api = pick_free_port(init.preferred_api_port);
  for (int tries = 0; api == proxy && tries < 16; ++tries) api = pick_free_port(init.preferred_api_port);
  std::string secret = random_hex(32);
  return std::shared_ptr<App>(
      new App(init, std::move(loaded), std::move(client).value(), proxy, api, std::move(secret)));
}

App::App(AppInit& init, Loaded loaded, std::shared_ptr<HttpClient> client, std::uint16_t proxy,
         std::uint16_t api, std::string secret)
    : handle(std::move(init.handle)),
      data_dir(std::move(init.data_dir)),
      exe_dir(std::move(init.exe_dir)),
      api_secret(std::move(secret)),
      http(std::move(client)),
      api_port(api),
      proxy_port(proxy),
      clock(std::move(init.clock)),
      engine(std::move(init.engine)),
      settings(std::move(loaded.settings)),
      account(std::move(loaded.account)),
      servers(std::move(loaded.servers)),
      sub(std::move(loaded.sub)),
      routing(std::move(loaded.routing)),
      conn(ConnStatus{}),
      pings(PingMap{}),
      traffic(std::move(loaded.traffic)),
      core_child(std::nullopt),
      backend_(init.backend ? std::move(init.backend) : std::make_shared<Backend>()) {}

void App::set_backend(std::shared_ptr<Backend> backend) {
  if (backend) backend_ = std::move(backend);
}

boost::asio::awaitable<nlohmann::json> App::snapshot() {
  SnapshotParts parts;
  parts.account = *co_await account.read();
  parts.servers = *co_await servers.read();
  parts.pings = *co_await pings.read();
  parts.sub = *co_await sub.read();
  parts.traffic = *co_await traffic.lock();
  parts.settings = Settings::to_json(*co_await settings.read());
  parts.conn = ConnStatus::to_json(*co_await conn.read());
  co_return build_snapshot(kServiceOrigin, parts);
}

boost::asio::awaitable<void> App::emit_state() {
  const nlohmann::json snap = co_await snapshot();
  if (handle) handle->emit_event("state", snap);
  // The read lock stays held while the UI thread changes the tray, so a writer of the status
  // waits for a running tray update.
  auto status = co_await conn.read();
  if (handle) {
    auto applying = apply_tray_view(*handle, tray_view(status->status));
    co_await std::move(applying);
  }
}

}  // namespace rvpn
