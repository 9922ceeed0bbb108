// The traffic monitor and connection watchdog: one background task that, while a connection is on
// or reconnecting, polls the core's open connections every period, turns them into speeds and the
// day and month counters, shows the server in use, starts a latency test now and then, and hands a
// lost core to a reconnect or a disconnect.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connections_reply.h"

namespace rvpn {

class App;

// Byte growth of one cycle, split by route, and the speeds.
struct CycleTraffic {
  std::uint64_t down_speed = 0;
  std::uint64_t up_speed = 0;
  std::uint64_t proxied = 0;
  std::uint64_t direct = 0;
};

// The monitor's memory between successful polls and the arithmetic of one poll. Counts that fall
// (a restarted core) grow by 0; sums saturate instead of wrapping.
class TrafficMeter {
 public:
  // Takes the reply's connection ids over as the memory of the next poll.
  CycleTraffic account(ConnectionsReply reply);
  void reset();

 private:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_totals_;
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> last_conn_bytes_;
};

class TrafficMonitor {
 public:
  static constexpr std::uint32_t kWatchdogFailures = 5;
  static constexpr std::uint64_t kSaveEvery = 30;
  static constexpr std::uint64_t kServerEvery = 5;
  static constexpr std::uint64_t kPingEvery = 120;

  explicit TrafficMonitor(std::shared_ptr<App> app) : app_(std::move(app)) {}

  // Sleeps `period` after each cycle's work, for ever.
  boost::asio::awaitable<void> run(std::chrono::milliseconds period);
  // One cycle without the sleep; tests drive the monitor with it.
  boost::asio::awaitable<void> cycle();

  std::uint64_t tick() const { return tick_; }
  std::uint32_t failures() const { return failures_; }

 private:
  boost::asio::awaitable<std::optional<ConnectionsReply>> poll();
  boost::asio::awaitable<std::optional<std::string>> server_in_use();
  boost::asio::awaitable<void> watchdog();

  std::shared_ptr<App> app_;
  std::uint64_t tick_ = 0;
  std::uint32_t failures_ = 0;
  TrafficMeter meter_;
};

// The task body that set-up starts once: cycles of one second for ever.
boost::asio::awaitable<void> traffic_monitor(std::shared_ptr<App> app);

}  // namespace rvpn
