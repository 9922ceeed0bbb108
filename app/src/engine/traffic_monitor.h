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
// not allocate once the number of connections has settled. It grows with the ids put in, up to a
// bound on their number and on their bytes.
class ConnectionTable {
 public:
  struct Counts {
    std::uint64_t download = 0;
    std::uint64_t upload = 0;
  };
  // Empties the table, keeping its memory.
  void clear();
  const Counts* find(std::string_view id, std::size_t hash) const;
  // Adds the id, or replaces its counts when it is there already. False, and the table unchanged,
  // when a new id would take it past `max_ids` ids or `max_id_bytes` bytes of ids.
  bool put(std::string_view id, std::size_t hash, Counts counts, std::size_t max_ids,
           std::size_t max_id_bytes);
  std::size_t size() const { return entries_.size(); }
  // The bytes the table holds.
  std::size_t memory() const;

 private:
  struct Entry {
    std::size_t hash;
    std::uint32_t offset;  // of the id in ids_
    std::uint32_t size;
    Counts counts;
  };
  std::size_t slot_of(std::string_view id, std::size_t hash) const;
  void grow_slots();

  std::vector<char> ids_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // 0 = free, else index into entries_ + 1
};

// The monitor's memory between successful polls and the arithmetic of one poll, done as the reply is
// read: each element is measured against the previous successful poll as it comes, and only one entry
// per id is kept for the next poll, so elements with an id already seen (or none) cost no memory.
// Counts that fall (a restarted core) grow by 0; sums saturate instead of wrapping.
class TrafficMeter final : public ConnectionsSink {
 public:
  // A reply with more distinct connection ids than this, or more bytes of them, fails its poll: far
  // more than a core holds open (a core's id is 36 bytes). They bound the memory of one poll,
  // whatever the reply.
  static constexpr std::size_t kMaxConnections = 500'000;
  static constexpr std::size_t kMaxIdBytes = std::size_t{32} << 20;

  // The reading of a poll's reply (ConnectionsSink): where an id repeats, every occurrence is
  // measured against the previous poll and the last one is remembered. A reading that fails is
  // dropped by the next restart: the memory stays that of the last successful poll.
  void restart() override;
  bool add(const CoreConnection& connection) override;
  // Ends a poll whose reply was read whole: the speeds from its totals, and its connections become
  // the memory of the next poll.
  CycleTraffic finish(const ConnectionsTotals& totals);
  void reset();

  // The connections remembered from the last successful poll, one per id.
  std::size_t remembered() const { return last_.size(); }
  // The bytes the meter holds.
  std::size_t memory() const { return last_.memory() + next_.memory(); }

 private:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_totals_;
  CycleTraffic pending_;  // the growth of the poll being read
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
  // Reads the core's open connections into the meter; false when the poll failed.
  boost::asio::awaitable<bool> poll();
  boost::asio::awaitable<std::optional<std::string>> server_in_use();
  boost::asio::awaitable<void> watchdog();

  // The reader and the meter it feeds, kept between cycles for their memory. Shared with the
  // transfer that feeds the reader piece by piece as the body arrives.
  struct Reading {
    TrafficMeter meter;
    ConnectionsReader reader;
  };

  std::shared_ptr<App> app_;
  std::uint64_t tick_ = 0;
  std::uint32_t failures_ = 0;
  std::shared_ptr<Reading> reading_ = std::make_shared<Reading>();
};

// The task body that set-up starts once: cycles of one second for ever.
boost::asio::awaitable<void> traffic_monitor(std::shared_ptr<App> app);

}  // namespace rvpn
