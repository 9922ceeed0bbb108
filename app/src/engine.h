// App: the client's one state object, built once at set-up and shared by every command handler and
// background task until the process exits.
//
// Lock rules: `op_lock` is outermost and taken only by connect and disconnect; every other lock is
// taken alone and released before the next, except that `emit_state` holds the read lock of `conn`
// while the tray changes. Fields without a lock never change after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/async_mutex.h"
#include "async/async_rwlock.h"
#include "child_process.h"
#include "http_client.h"
#include "records.h"
#include "result.h"
#include "shell_port.h"
#include "snapshot.h"

namespace rvpn {

// Preferred local ports of the core's mixed inbound and of its control API.
inline constexpr std::uint16_t kPreferredProxyPort = 12080;
inline constexpr std::uint16_t kPreferredApiPort = 19190;

// Reads the wall clock; tests substitute a fixed instant. Local time follows the process's time
// zone (TZ), as the OS's local time does on Windows.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The local day ("%Y-%m-%d") and month ("%Y-%m") of one instant.
struct LocalDate {
  std::string day;
  std::string month;
};
LocalDate local_date(std::chrono::system_clock::time_point t);

// Moves the traffic counters to the day and month of `today`: a different day clears the day pair,
// a different month the month pair (any difference counts, also a date in the past).
void roll_over(Traffic& traffic, const LocalDate& today);

// What construction takes from set-up; tests substitute the clock and the HTTP client.
struct AppInit {
  std::shared_ptr<ShellPort> handle;
  std::filesystem::path data_dir;
  std::filesystem::path exe_dir;
  WallClock clock = [] { return std::chrono::system_clock::now(); };
  // Builds the shared HTTP client; called once, after the system-proxy reset.
  std::function<Result<std::shared_ptr<HttpClient>>()> make_http = [] {
    return HttpClient::create(HttpClientOptions{});
  };
};

class App {
 public:
  // Loads the state files (each with its fallback; nothing written back), rolls the traffic over,
  // picks the proxy port, switches off a system proxy still naming it, builds the HTTP client, picks
  // the control-API port and draws the control-API secret. Blocks; runs before any task exists.
  // Fails only when the HTTP client cannot be built ("http client: ..."); set-up then ends the
  // process.
  static Result<std::shared_ptr<App>> create(AppInit init);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The page's view of the state, each part read under its own lock.
  boost::asio::awaitable<nlohmann::json> snapshot();
  // Sends the snapshot as event "state" and brings the tray icon in line with the status.
  boost::asio::awaitable<void> emit_state();

  const std::shared_ptr<ShellPort> handle;
  const std::filesystem::path data_dir;
  const std::filesystem::path exe_dir;
  const std::string api_secret;  // never logged, never sent to the page
  const std::shared_ptr<HttpClient> http;
  const std::uint16_t api_port;
  const std::uint16_t proxy_port;
  const WallClock clock;

  AsyncRw<Settings> settings;
  AsyncRw<Account> account;
  AsyncRw<std::vector<Server>> servers;
  AsyncRw<SubInfo> sub;
  AsyncRw<RoutingRules> routing;
  AsyncRw<ConnStatus> conn;
  AsyncRw<PingMap> pings;
  AsyncMutexed<Traffic> traffic;
  AsyncMutexed<std::optional<ChildProcess>> core_child;
  AsyncMutex op_lock;

 private:
  struct Loaded;
  App(AppInit& init, Loaded loaded, std::shared_ptr<HttpClient> client, std::uint16_t proxy,
      std::uint16_t api, std::string secret);
};

}  // namespace rvpn
