/*
 * Drives the monitor: run waits one period, then calls cycle, for ever. A cycle on a connection
 * that is on or reconnecting polls the core's control API, and TrafficMeter::account turns the
 * reply into this cycle's growth, which is added to the shared counters and speeds. Any other
 * status clears the meter and the failure count, so a new connection starts at zero speed.
 */
#include "traffic_monitor.h"

#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core_api.h"
#include "core_interface.h"
#include "engine.h"
#include "state_files.h"

namespace rvpn {

namespace asio = boost::asio;

namespace {

// Saturates at the uint64 maximum instead of wrapping: sat_add(max - 1, 5) gives max, not 3.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// A count that fell counts as no growth rather than a huge unsigned difference: growth(100, 250)
// is 0.
std::uint64_t growth(std::uint64_t now, std::uint64_t before) {
  return now > before ? now - before : 0;
}

std::optional<std::string> now_of(const HttpResult& reply) {
  if (!reply) return std::nullopt;
  const auto json = nlohmann::json::parse(reply.value().body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto it = json.find("now");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The first poll after construction or reset has no totals to compare with, so its speeds are 0. A
// known id adds only its growth and a new id all of its bytes: an id last seen at 1,000 down and
// now at 1,500 adds 500.
CycleTraffic TrafficMeter::account(ConnectionsReply reply) {
  CycleTraffic t;
  if (last_totals_) {
    t.down_speed = growth(reply.download_total, last_totals_->first);
    t.up_speed = growth(reply.upload_total, last_totals_->second);
  }
  last_totals_ = std::pair{reply.download_total, reply.upload_total};
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> seen;
  seen.reserve(reply.connections.size());
  for (CoreConnection& c : reply.connections) {
    std::uint64_t down = c.download, up = c.upload;
    if (auto it = last_conn_bytes_.find(c.id); it != last_conn_bytes_.end()) {
      down = growth(c.download, it->second.first);
      up = growth(c.upload, it->second.second);
    }
    std::uint64_t& bucket = c.direct ? t.direct : t.proxied;
    bucket = sat_add(sat_add(bucket, down), up);
    seen.insert_or_assign(std::move(c.id), std::pair{c.download, c.upload});
  }
  last_conn_bytes_ = std::move(seen);
  return t;
}

void TrafficMeter::reset() {
  last_totals_.reset();
  last_conn_bytes_.clear();
}

asio::awaitable<void> TrafficMonitor::run(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    co_await cycle();
  }
}

asio::awaitable<std::optional<ConnectionsReply>> TrafficMonitor::poll() {
  auto sending =
      app_->http->send(core_api_request(app_->api_port, app_->api_secret, "GET", core::kPathConnections));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::nullopt;
  co_return parse_connections(reply.value().body);
}

// A selector that names a server is returned as it is. When it names the auto group, the group's
// choice is asked for. A group reply that parses but has no string "now" gives an empty name.
asio::awaitable<std::optional<std::string>> TrafficMonitor::server_in_use() {
  auto asking =
      app_->http->send(core_api_request(app_->api_port, app_->api_secret, "GET", core::kPathProxySelector));
  const HttpResult selector_reply = co_await std::move(asking);
  auto selector = now_of(selector_reply);
  if (!selector || *selector != core::kTagAuto) co_return selector;
  auto asking_group =
      app_->http->send(core_api_request(app_->api_port, app_->api_secret, "GET", core::kPathAutoGroup));
  const HttpResult group = co_await std::move(asking_group);
  if (!group) co_return std::nullopt;
  const auto json = nlohmann::json::parse(group.value().body, nullptr, false);
  if (json.is_discarded()) co_return std::nullopt;
  co_return now_of(group).value_or(std::string());
}

// The settings are copied, so no lock is held across the awaits. A reconnect runs as its own task,
// so this cycle returns and the monitor keeps polling while it runs.
asio::awaitable<void> TrafficMonitor::watchdog() {
  const Settings s = *co_await app_->settings.read();
  notify_user(app_->handle.get(), s.notifications, "Связь с VPN пропала", "Переподключаемся…");
  (co_await app_->conn.write())->status = ConnState::reconnecting;
  co_await app_->emit_state();
  if (s.kill_switch || s.auto_reconnect) {
    const auto ex = co_await asio::this_coro::executor;
    spawn_task(ex, reconnect_task(app_));
  } else {
    co_await app_->disconnect();
  }
}

asio::awaitable<void> TrafficMonitor::cycle() {
  // Counts every cycle, skipped ones too, so the save, server and ping intervals follow the clock
  // rather than the successful polls.
  ++tick_;
  const ConnState status = (co_await app_->conn.read())->status;
  if (status != ConnState::on && status != ConnState::reconnecting) {
    meter_.reset();
    failures_ = 0;
    co_return;
  }
  auto reply = co_await poll();
  if (!reply) {
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
    // Equality fires the watchdog once per run of failures. The count returns to 0 only after a
    // good poll or while the connection is neither on nor reconnecting.
    if (failures_ == kWatchdogFailures) co_await watchdog();
    co_return;
  }
  failures_ = 0;
  const CycleTraffic t = meter_.account(std::move(*reply));
  {
    auto traffic = co_await app_->traffic.lock();
    roll_over(*traffic, local_date(app_->clock()));
    traffic->proxy = sat_add(traffic->proxy, t.proxied);
    traffic->month_proxy = sat_add(traffic->month_proxy, t.proxied);
    traffic->direct = sat_add(traffic->direct, t.direct);
    traffic->month_direct = sat_add(traffic->month_direct, t.direct);
    if (tick_ % kSaveEvery == 0) save_traffic(app_->data_dir, "traffic.json", *traffic);
  }
  // Ticks 1, 6, 11 and so on, so the server shows on the task's first cycle rather than its fifth.
  const bool show_server = tick_ % kServerEvery == 1;
  std::optional<std::string> now;
  // Asked between the traffic and connection locks, so neither lock waits on HTTP.
  if (show_server) now = co_await server_in_use();
  {
    auto c = co_await app_->conn.write();
    c->down_speed = t.down_speed;
    c->up_speed = t.up_speed;
    if (now) c->now = std::move(*now);
  }
  if (app_->handle)
    app_->handle->emit_event("speed", nlohmann::json{{"down", t.down_speed}, {"up", t.up_speed}});
  if (show_server) co_await app_->emit_state();
  // Started as a separate task, so this cycle does not wait for the latency test.
  if (tick_ % kPingEvery == 0) {
    const auto ex = co_await asio::this_coro::executor;
    spawn_task(ex, periodic_ping(app_));
  }
}

asio::awaitable<void> traffic_monitor(std::shared_ptr<App> app) {
  TrafficMonitor monitor(std::move(app));
  co_await monitor.run(std::chrono::seconds(1));
}

}  // namespace rvpn
