// App: the client's one state object, built once at set-up and shared by every command handler and
// background task until the process exits.
//
// Lock rules: `op_lock` is outermost and taken only by connect and disconnect; every other lock is
// taken alone and released before the next, except that `emit_state` holds the read lock of `conn`
// while the tray changes. Fields without a lock never change after construction.
#pragma once

#include <array>
#include <atomic>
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
#include "engine/backend_port.h"
#include "engine/service_client.h"
#include "engine/shell_port.h"
#include "engine/snapshot.h"
#include "net/http_client.h"
#include "records.h"
#include "result.h"
#include "rule_sets.h"
#include "system_proxy.h"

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

// Whole seconds since the Unix epoch of one instant.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

// Moves the traffic counters to the day and month of `today`: a different day clears the day pair,
// a different month the month pair (any difference counts, also a date in the past).
void roll_over(Traffic& traffic, const LocalDate& today);

// The bypass list written with the system proxy: loopback, the private IPv4 networks and plain
// host names.
inline constexpr std::string_view kProxyOverride =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";

// The system-proxy calls of the engine; tests substitute failing or recording ones. `enable` is the
// whole switch-over of a proxy-mode connect in one call: switched on, server and bypass list
// written in a fixed order, the first failing write ending the sequence, and the change announced
// once, only after every write succeeded.
struct SystemProxyPort {
  std::function<Result<void>(std::string_view host, std::uint16_t port, std::string_view override_list)>
      enable = [](std::string_view host, std::uint16_t port, std::string_view override_list) {
        return rvpn::enable_system_proxy(host, port, override_list);
      };
  std::function<void(std::uint16_t port)> reset = [](std::uint16_t port) { reset_system_proxy(port); };
};

// Waits and outside services of the connection engine; tests shorten the waits.
struct EngineOptions {
  // A proxy-mode core still running this long after its start counts as started.
  std::chrono::milliseconds core_start_check{1200};
  // When set, awaited in place of that wait, with the core just started (tests end the wait once a
  // core meant to fail has exited, however slowly the machine starts it).
  std::function<boost::asio::awaitable<void>(const ChildProcess& core)> core_start_check_wait;
  // The latency test that follows a successful connect.
  std::chrono::milliseconds ping_after_connect{2000};
  ServiceEndpoint service;
  SystemProxyPort system_proxy;
};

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
  EngineOptions engine;
  // The back-end client's part in a connect; null: the default, which changes nothing.
  std::shared_ptr<Backend> backend;
  // The local ports tried first for the core's mixed port and control API; 0 takes any free port
  // (tests that never start a core, so that they leave the preferred ports to those that do).
  std::uint16_t preferred_proxy_port = kPreferredProxyPort;
  std::uint16_t preferred_api_port = kPreferredApiPort;
};

class App : public std::enable_shared_from_this<App> {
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

  // Connection life cycle. `connect` and `disconnect` exclude each other through `op_lock`; a
  // connect ends in status on or error (its failure text is returned, both lines), a disconnect
  // in off. `stop_core` runs only under `op_lock`.
  boost::asio::awaitable<Result<void>> connect();
  // The connect of a reconnection (the watchdog's, a settings change's): it gives up, successfully
  // and without a trace, when it gets the lock after a disconnect has ended the connection, so
  // that a reconnect queued behind the user's disconnect does not undo it.
  boost::asio::awaitable<Result<void>> connect_again();
  boost::asio::awaitable<void> disconnect();
  boost::asio::awaitable<void> stop_core();
  // The quit sequence's disconnect. Every connect that gets the connection lock afterwards is
  // refused, so a reconnect already on its way (the watchdog's) cannot start a core that would
  // outlive the program.
  boost::asio::awaitable<void> close();
  bool closing() const { return closing_.load(); }
  // Measures every server's latency (through the core while connected, by TCP while off) and
  // replaces `pings` with the results; skipped while connecting or while the service runs a core.
  boost::asio::awaitable<void> ping_servers();

  // Installs the back-end client's part; set-up calls it before any task runs.
  void set_backend(std::shared_ptr<Backend> backend);
  Backend& backend() const { return *backend_; }

  const std::shared_ptr<ShellPort> handle;
  const std::filesystem::path data_dir;
  const std::filesystem::path exe_dir;
  const std::string api_secret;  // never logged, never sent to the page
  const std::shared_ptr<HttpClient> http;
  const std::uint16_t api_port;
  const std::uint16_t proxy_port;
  const WallClock clock;
  const EngineOptions engine;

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
  boost::asio::awaitable<Result<void>> start_local_core(const nlohmann::json& config);
  Result<void> enable_system_proxy();
  boost::asio::awaitable<Result<void>> start_service_core(const nlohmann::json& config,
                                                          const Settings& settings,
                                                          std::vector<RuleSetPayload> rule_sets);
  boost::asio::awaitable<Result<void>> fail_connect(std::string text);
  boost::asio::awaitable<Result<void>> connect_under_lock(bool again);

  App(AppInit& init, Loaded loaded, std::shared_ptr<HttpClient> client, std::uint16_t proxy,
      std::uint16_t api, std::string secret);

  std::shared_ptr<Backend> backend_;
  std::atomic<bool> closing_{false};
};

// The toggle of the page, the tray and the hotkey: connect when off or error, else disconnect. The
// status is read without the connection lock, so two quick toggles may both connect.
boost::asio::awaitable<void> toggle_task(std::shared_ptr<App> app);
// The watchdog's reconnect: on failure, disconnect unless the kill switch is on.
boost::asio::awaitable<void> reconnect_task(std::shared_ptr<App> app);
// After a settings change that needs a new configuration: reconnect when on or reconnecting.
boost::asio::awaitable<void> reconnect_if_connected(std::shared_ptr<App> app);
// The latency test after a successful connect, once the engine's delay has passed.
boost::asio::awaitable<void> ping_after_connect(std::shared_ptr<App> app);
// The monitor's latency test: at once.
boost::asio::awaitable<void> periodic_ping(std::shared_ptr<App> app);

// Starts `task` as a new task on a strand of its own on the io_context behind `ex`.
void spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

// Whether this machine has a global IPv6 route: the source address the system picks for a public
// IPv6 resolver lies in 2000::/3. Sends nothing.
bool ipv6_routable();
bool is_global_unicast_v6(const std::array<unsigned char, 16>& address);

}  // namespace rvpn
