#include "engine/traffic_monitor.h"

#include <algorithm>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core_interface.h"
#include "engine/core_api.h"
#include "engine/engine.h"
#include "keyed_hash.h"
#include "net/network_json.h"
#include "state_files.h"

namespace rvpn {

namespace asio = boost::asio;

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t growth(std::uint64_t now, std::uint64_t before) {
  return now > before ? now - before : 0;
}

// The JSON of a reply; none when the request failed or the body is not exactly one JSON value.
std::optional<nlohmann::json> json_of(const HttpResult& reply) {
  if (!reply) return std::nullopt;
  Result<nlohmann::json> json = read_network_json(reply.value().body);
  if (!json) return std::nullopt;
  return std::move(json).value();
}

// The `now` member of a selector's or group's reply.
std::optional<std::string> now_of(const std::optional<nlohmann::json>& json) {
  if (!json || !json->is_object()) return std::nullopt;
  const auto it = json->find("now");
  if (it == json->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void ConnectionTable::clear() {
  ids_.clear();
  entries_.clear();
  std::fill(slots_.begin(), slots_.end(), 0);
}

std::size_t ConnectionTable::memory() const {
  return ids_.capacity() + entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(std::uint32_t);
}

std::size_t ConnectionTable::slot_of(std::string_view id, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t at = slots_[i];
    if (at == 0) return i;
    const Entry& e = entries_[at - 1];
    if (e.hash == hash && std::string_view(ids_.data() + e.offset, e.size) == id) return i;
  }
}

// Doubles the slots and places every entry anew: at most half full, probe runs stay short.
void ConnectionTable::grow_slots() {
  slots_.assign(std::max<std::size_t>(16, 2 * slots_.size()), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t n = 0; n < entries_.size(); ++n) {
    std::size_t i = entries_[n].hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(n + 1);
  }
}

const ConnectionTable::Counts* ConnectionTable::find(std::string_view id, std::size_t hash) const {
  if (entries_.empty()) return nullptr;
  const std::uint32_t at = slots_[slot_of(id, hash)];
  return at == 0 ? nullptr : &entries_[at - 1].counts;
}

bool ConnectionTable::put(std::string_view id, std::size_t hash, Counts counts, std::size_t max_ids,
                          std::size_t max_id_bytes) {
  if (!slots_.empty()) {
    const std::size_t slot = slot_of(id, hash);
    if (slots_[slot] != 0) {
      entries_[slots_[slot] - 1].counts = counts;
      return true;
    }
  }
  if (entries_.size() >= max_ids || id.size() > max_id_bytes - ids_.size()) return false;
  // Capacities double up to the bounds and no further, so a table at its bounds holds no more than
  // they allow.
  if (entries_.size() == entries_.capacity())
    entries_.reserve(std::min(std::max<std::size_t>(16, 2 * entries_.capacity()), max_ids));
  if (id.size() > ids_.capacity() - ids_.size())
    ids_.reserve(std::min(std::max(ids_.size() + id.size(), 2 * ids_.capacity()), max_id_bytes));
  if (2 * (entries_.size() + 1) > slots_.size()) grow_slots();
  entries_.push_back(
      Entry{hash, static_cast<std::uint32_t>(ids_.size()), static_cast<std::uint32_t>(id.size()), counts});
  ids_.insert(ids_.end(), id.begin(), id.end());
  slots_[slot_of(id, hash)] = static_cast<std::uint32_t>(entries_.size());
  return true;
}

void TrafficMeter::restart() {
  pending_ = {};
  // A steady monitor keeps its memory and allocates nothing; the memory of a reply far larger than
  // the last one kept (a surge, or a reply refused at the bounds) is given back.
  if (next_.memory() > 4 * last_.memory() + (std::size_t{1} << 20)) {
    next_ = ConnectionTable();
  } else {
    next_.clear();
  }
}

bool TrafficMeter::add(const CoreConnection& c) {
  const std::size_t h = keyed_hash(c.id);
  std::uint64_t down = c.download, up = c.upload;
  if (const ConnectionTable::Counts* before = last_.find(c.id, h)) {
    down = growth(c.download, before->download);
    up = growth(c.upload, before->upload);
  }
  if (!next_.put(c.id, h, {c.download, c.upload}, kMaxConnections, kMaxIdBytes)) return false;
  std::uint64_t& bucket = c.direct ? pending_.direct : pending_.proxied;
  bucket = sat_add(sat_add(bucket, down), up);
  return true;
}

CycleTraffic TrafficMeter::finish(const ConnectionsTotals& totals) {
  CycleTraffic t = pending_;
  if (last_totals_) {
    t.down_speed = growth(totals.download_total, last_totals_->first);
    t.up_speed = growth(totals.upload_total, last_totals_->second);
  }
  last_totals_ = std::pair{totals.download_total, totals.upload_total};
  std::swap(last_, next_);
  restart();
  return t;
}

void TrafficMeter::reset() {
  last_totals_.reset();
  last_.clear();
  restart();
}

asio::awaitable<void> TrafficMonitor::run(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    co_await cycle();
  }
}

asio::awaitable<bool> TrafficMonitor::poll() {
  HttpRequest request = core_api_request(app_->api_port, app_->api_secret, "GET", core::kPathConnections);
  // The body is read as it arrives, each connection measured as it comes: memory follows the
  // distinct connections, within the meter's bounds, not the size of the body, which has no cap (a
  // torrent client keeps tens of thousands of connections open). The reader's and the meter's bounds
  // and the request's time-out end an invalid, oversized or endless one.
  request.max_body = std::numeric_limits<std::size_t>::max();
  reading_->reader.start(reading_->meter);
  request.sink = [reading = reading_](const HttpResponse&, std::string_view chunk) {
    return reading->reader.feed(chunk);
  };
  auto sending = app_->http->send(std::move(request));
  const HttpResult reply = co_await std::move(sending);
  co_return reply.ok() && reading_->reader.finish();
}

asio::awaitable<std::optional<std::string>> TrafficMonitor::server_in_use() {
  auto asking =
      app_->http->send(core_api_request(app_->api_port, app_->api_secret, "GET", core::kPathProxySelector));
  const HttpResult selector_reply = co_await std::move(asking);
  auto selector = now_of(json_of(selector_reply));
  if (!selector || *selector != core::kTagAuto) co_return selector;
  auto asking_group =
      app_->http->send(core_api_request(app_->api_port, app_->api_secret, "GET", core::kPathAutoGroup));
  const HttpResult group = co_await std::move(asking_group);
  const std::optional<nlohmann::json> json = json_of(group);
  if (!json) co_return std::nullopt;
  co_return now_of(json).value_or(std::string());
}

asio::awaitable<void> TrafficMonitor::watchdog() {
  const Settings s = *co_await app_->settings.read();
  {
    // The status was read before the poll, which may have taken the request's whole time-out: a
    // disconnect meanwhile has ended this connection, and the watchdog must not bring it back.
    auto c = co_await app_->conn.write();
    if (c->status != ConnState::on && c->status != ConnState::reconnecting) co_return;
    c->status = ConnState::reconnecting;
  }
  notify_user(app_->handle.get(), s.notifications, "Связь с VPN пропала", "Переподключаемся…");
  co_await app_->emit_state();
  if (s.kill_switch || s.auto_reconnect) {
    const auto ex = co_await asio::this_coro::executor;
    spawn_task(ex, reconnect_task(app_));
  } else {
    co_await app_->disconnect();
  }
}

asio::awaitable<void> TrafficMonitor::cycle() {
  ++tick_;
  const ConnState status = (co_await app_->conn.read())->status;
  if (status != ConnState::on && status != ConnState::reconnecting) {
    reading_->meter.reset();
    failures_ = 0;
    co_return;
  }
  const bool polled = co_await poll();
  if (!polled) {
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
    if (failures_ == kWatchdogFailures) co_await watchdog();
    co_return;
  }
  failures_ = 0;
  const CycleTraffic t = reading_->meter.finish(reading_->reader.totals());
  {
    auto traffic = co_await app_->traffic.lock();
    roll_over(*traffic, local_date(app_->clock()));
    traffic->proxy = sat_add(traffic->proxy, t.proxied);
    traffic->month_proxy = sat_add(traffic->month_proxy, t.proxied);
    traffic->direct = sat_add(traffic->direct, t.direct);
    traffic->month_direct = sat_add(traffic->month_direct, t.direct);
    if (tick_ % kSaveEvery == 0) save_traffic(app_->data_dir, "traffic.json", *traffic);
  }
  const bool show_server = tick_ % kServerEvery == 1;
  std::optional<std::string> now;
  if (show_server) now = co_await server_in_use();
  bool still_on = false;
  {
    // A disconnect while the poll ran has reset the record: its speeds stay 0 and no speed is sent.
    auto c = co_await app_->conn.write();
    still_on = c->status == ConnState::on || c->status == ConnState::reconnecting;
    if (still_on) {
      c->down_speed = t.down_speed;
      c->up_speed = t.up_speed;
      if (now) c->now = std::move(*now);
    }
  }
  if (still_on && app_->handle)
    app_->handle->emit_event("speed", nlohmann::json{{"down", t.down_speed}, {"up", t.up_speed}});
  if (show_server) co_await app_->emit_state();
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
