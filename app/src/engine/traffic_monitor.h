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
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/connections_reply.h"

namespace rvpn {

class App;

// Byte growth of one cycle, split by route, and the speeds.
struct CycleTraffic {
  std::uint64_t down_speed = 0;
  std::uint64_t up_speed = 0;
  std::uint64_t proxied = 0;
  std::uint64_t direct = 0;
};

// Byte counts of connections by id, for one poll. Open addressing over one array of entries, the ids
// side by side in one buffer: clearing keeps the memory, so a monitor that polls every second does
// not allocate once the number of connections has settled.
class ConnectionTable {
 public:
  struct Counts {
    std::uint64_t download = 0;
    std::uint64_t upload = 0;
  };
  // Empties the table and makes room for `n` ids without growing.
  void reset_for(std::size_t n);
  const Counts* find(std::string_view id, std::size_t hash) const;
  // Adds the id, or replaces its counts when it is there already.
  void put(std::string_view id, std::size_t hash, Counts counts);

 private:
  struct Entry {
    std::size_t hash;
    std::size_t offset;  // of the id in ids_
    std::size_t size;
    Counts counts;
  };
  std::size_t slot_of(std::string_view id, std::size_t hash) const;

  std::string ids_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // 0 = free, else index into entries_ + 1
};

// The monitor's memory between successful polls and the arithmetic of one poll. Counts that fall
// (a restarted core) grow by 0; sums saturate instead of wrapping.
class TrafficMeter {
 public:
  // Takes the reply's connection ids over as the memory of the next poll; where an id repeats,
  // every occurrence is measured against the previous poll and the last one is remembered.
  CycleTraffic account(const ConnectionsReply& reply);
  void reset();

 private:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_totals_;
  ConnectionTable last_, next_;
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
  // Reads the core's open connections into reading_->reply; false when the poll failed.
  boost::asio::awaitable<bool> poll();
  boost::asio::awaitable<std::optional<std::string>> server_in_use();
  boost::asio::awaitable<void> watchdog();

  // The reply of the latest poll and its reader, kept between cycles for their memory. Shared with
  // the transfer that feeds the reader piece by piece as the body arrives.
  struct Reading {
    ConnectionsReply reply;
    ConnectionsReader reader;
  };

  std::shared_ptr<App> app_;
  std::uint64_t tick_ = 0;
  std::uint32_t failures_ = 0;
  TrafficMeter meter_;
  std::shared_ptr<Reading> reading_ = std::make_shared<Reading>();
};

// The task body that set-up starts once: cycles of one second for ever.
boost::asio::awaitable<void> traffic_monitor(std::shared_ptr<App> app);

}  // namespace rvpn
