// Anonymous usage statistics: the lasting install id of install.json, announced once per start, and
// the usage report (connection state, connected seconds, successful and failed connects) sent about
// every five minutes, after a disconnect of an active connection and once more before the program
// exits.
//
// The counters live in one process-wide slot (`UsageState`) that the usage task fills at start;
// until then the counting operations and the reports find no record and do nothing. The slot's lock
// is never held across a request or together with a lock of `App`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/async_mutex.h"
#include "backend/backend_env.h"
#include "records.h"

namespace rvpn {

class App;

// Reports of connected time are capped at this many seconds; the rest waits for the next report.
inline constexpr std::uint64_t kMaxReportedSeconds = 3600;
// The server's display name is cut to this many characters (Unicode scalar values).
inline constexpr std::size_t kMaxReportedServerChars = 48;

// What a report said about the connection.
struct UsageView {
  bool on = false;
  std::string mode;    // "tun" or "proxy"
  std::string server;  // display name, at most kMaxReportedServerChars characters
  bool operator==(const UsageView&) const = default;
};

struct UsageRecord {
  std::string install_id;
  std::string sid;             // 24 hex digits, new with every start
  std::string rejected_token;  // the token the back end last answered "unauthorized" for
  std::optional<UsageView> last_sent;
  std::uint64_t connected_sec = 0;  // not yet acknowledged
  std::uint32_t connects = 0;
  std::uint32_t fails = 0;
};

// The process-wide slot; empty until the usage task has started.
class UsageState {
 public:
  AsyncMutexed<std::optional<UsageRecord>> slot;

  // One successful fresh connect, one failed connect: plain 32-bit addition, nothing without a record.
  boost::asio::awaitable<void> count_connect();
  boost::asio::awaitable<void> count_fail();
};

// Periods and clocks of the usage task; tests shorten them or drive the task tick by tick.
struct UsageOptions {
  std::chrono::milliseconds tick{5000};
  std::chrono::seconds report_every{300};
  // A report gives up when its request has had no answer this long.
  std::chrono::milliseconds request_limit{5000};
  // The report before exit gives up after this long in all.
  std::chrono::milliseconds flush_limit{3000};
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
};

// The install id held in data_dir/install.json: the text of its `install_id` when the file reads
// as a JSON object whose `install_id` (a text, or absent = empty) is exactly 32 bytes long.
std::optional<std::string> read_install_id(const std::filesystem::path& data_dir);
// The held install id, or a new one of 32 hex digits saved as install.json (a failed save is dropped).
std::string load_or_create_install_id(const std::filesystem::path& data_dir);
// The text of install.json for `install_id`.
std::string install_file_text(std::string_view install_id);

// The display name reported for the server: "Авто" for "auto", the name of the server whose key it
// is, else the text itself; cut to kMaxReportedServerChars characters.
std::string reported_server(std::string_view chosen, const std::vector<Server>& servers);
// Lowers `counter` by an acknowledgement `ack` of the back end's answer (a non-negative integer; for
// the 32-bit counters only its low 32 bits), never below zero. Anything else leaves it alone.
void apply_ack(std::uint64_t& counter, const nlohmann::json* ack);
void apply_ack(std::uint32_t& counter, const nlohmann::json* ack);

// One usage report (see the module comment): nothing without a token, without a record, for a
// rejected token, or unless forced, connected, pending or changed. Its request gives up after
// `request_limit`. Never fails.
boost::asio::awaitable<void> send_usage(App& app, UsageState& state, BackendEnv env, bool force,
                                        std::chrono::milliseconds request_limit);
// The forced report before exit, abandoned where it stands after `limit`.
boost::asio::awaitable<void> flush_usage(App& app, UsageState& state, BackendEnv env,
                                         std::chrono::milliseconds request_limit,
                                         std::chrono::milliseconds limit);

// The long-lived usage task: `start` once, then `tick` after every sleep of `options.tick`.
class UsageTask {
 public:
  UsageTask(std::shared_ptr<App> app, std::shared_ptr<UsageState> state, BackendEnv env,
            UsageOptions options);

  // Loads or creates the install id, draws the run's id, fills the slot and announces the install.
  boost::asio::awaitable<void> start();
  // Counts the time since the last tick as connected time when the connection is up, and sends the
  // periodic report once `report_every` has gathered.
  boost::asio::awaitable<void> tick();
  // start, then sleep and tick for ever.
  boost::asio::awaitable<void> run();

 private:
  std::shared_ptr<App> app_;
  std::shared_ptr<UsageState> state_;
  BackendEnv env_;
  UsageOptions options_;
  std::chrono::steady_clock::time_point last_tick_{};
  std::chrono::nanoseconds gathered_{0};
};

// The task body that set-up starts once.
boost::asio::awaitable<void> usage_task(std::shared_ptr<App> app, std::shared_ptr<UsageState> state,
                                        BackendEnv env, UsageOptions options);

}  // namespace rvpn
