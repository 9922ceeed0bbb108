// Screen visits: one stretch of time with the client's window in front, from a focus gain (or the
// window shown at start) to a close request of the window or the quit. The page reports the tabs
// and screens it opens through `track`; a record goes to the back end when a visit begins and when
// it ends. Nothing of a visit is kept on disk.
//
// The open visit lives in one process-wide slot whose lock is held only while a visit is created,
// taken, read or changed, never across a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/async_mutex.h"
#include "backend/backend_env.h"

namespace rvpn {

class App;
class HttpClient;

// A visit keeps at most this many tab names.
inline constexpr std::size_t kMaxVisitTabs = 20;

struct Visit {
  std::string sid;                // 16 hex digits
  std::vector<std::string> tabs;  // in the order first seen, "home" first
  std::chrono::steady_clock::time_point started;
  std::uint32_t taps = 0;
  bool vpn = false;  // a connect succeeded during the visit
};

class VisitState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit VisitState(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : monotonic(std::move(clock)) {}

  // The body of the `track` command: one tap, and the name when it is new and there is room.
  boost::asio::awaitable<void> track(std::string tab);
  // Marks the open visit, if any, as having had a successful connect.
  boost::asio::awaitable<void> mark_vpn();

  const Clock monotonic;
  AsyncMutexed<std::optional<Visit>> slot;
};

// The values of one visit record.
struct VisitRecord {
  std::string sid;
  std::vector<std::string> tabs;
  std::uint64_t seconds = 0;
  std::uint32_t taps = 0;
  bool vpn = false;
};

// The record's body: `sub_url` carries the account's link only for an account without a token.
nlohmann::json visit_body(const VisitRecord& record, std::string_view mode, std::string_view os,
                          std::string_view token, std::string_view sub_url);

// Opens a visit unless one is open and sends its first record.
boost::asio::awaitable<void> visit_start(App& app, VisitState& visits, BackendEnv env);
// Closes the open visit, if any, and sends its final record.
boost::asio::awaitable<void> visit_end(App& app, VisitState& visits, BackendEnv env);
// Builds the record (nothing without a subscription link in the account) and hands its request to a
// task of its own; returns without waiting for it.
boost::asio::awaitable<void> send_visit(App& app, BackendEnv env, VisitRecord record);
// One request of the record; its result is dropped.
boost::asio::awaitable<void> post_visit(std::string token, nlohmann::json body,
                                        std::shared_ptr<HttpClient> http, std::string origin);

// visit_start and visit_end as tasks of their own on `ex`, on the visit slot of the installed back-end
// client (nothing without one). For the window's focus and close events and the start-up; any
// thread.
void spawn_visit_start(const boost::asio::any_io_executor& ex, std::shared_ptr<App> app);
void spawn_visit_end(const boost::asio::any_io_executor& ex, std::shared_ptr<App> app);

}  // namespace rvpn
