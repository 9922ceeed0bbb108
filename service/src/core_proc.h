// Control of the proxy core that the service runs as root: the shared record `CoreState`, the start
// procedure behind a start request, ending the core, the supervisor that restarts a core that exited
// while `keep_alive` is on, the launch itself and the tail of the core's log.
//
// `CoreState` lives behind one FIFO asynchronous mutex shared by the supervisor, every connection
// task and the stop sequence. It is held across ending and launching a core, never across the start
// check, so a stop or status request can run while a start waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/async_mutex.h"
#include "child_process.h"
#include "result.h"
#include "service_paths.h"
#include "service_protocol.h"

namespace rvpn {

struct CoreState {
  // The core launched last; dropping a handle whose process still runs kills it.
  std::optional<ChildProcess> child;
  // When each automatic restart since the last launching start was attempted.
  std::vector<std::chrono::steady_clock::time_point> restart_times;
  std::uint32_t restarts = 0;  // successful automatic restarts since then; Status reports it
  bool keep_alive = false;
};

// `CoreState` behind its lock, and the turn that start procedures take from their file work to their
// launch (never across the start check): the files on disk at a launch are those of the start that
// launches, and only those stay.
class GuardedCoreState : public AsyncMutexed<CoreState> {
 public:
  AsyncMutex start_turn;
};

using SharedCoreState = std::shared_ptr<GuardedCoreState>;

// The periods of core control. Production uses the defaults; tests shorten them or hold the start
// check at a gate of their own.
struct CoreTiming {
  std::chrono::milliseconds start_check{1500};
  std::chrono::milliseconds supervise_period{1000};
  std::chrono::milliseconds restart_window{60000};
  std::uint32_t max_restarts_in_window = 5;
  // When set, awaited in place of the plain start-check wait.
  std::function<boost::asio::awaitable<void>()> start_check_wait;
  // The monotonic clock of the supervisor.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Largest log tail a reply carries, in bytes.
inline constexpr std::size_t kLogTailBytes = 8000;

// The threads that parse large request lines and configurations and write files for starts: that
// work takes seconds for a large request and must not hold the event loop's threads, which serve
// every other client, the accept loop and the supervisor.
boost::asio::thread_pool& file_work_pool();

// Most rule sets one start may carry; a start with more is refused before anything is written.
inline constexpr std::size_t kMaxRuleSets = 1024;

// Writes the rule sets and the sanitised configuration aside, replaces the running core by a new one
// that runs on them (they take the place of the previous start's files, which go, once the previous
// core has stopped) and checks that the new core is still up after the start check. A start that
// fails leaves the files as they were. Takes the state's lock
// itself, twice. `request_done`, when given, is called once the request's texts are written (or
// refused) and freed, before the launch. The error is the reply's Russian text.
boost::asio::awaitable<Result<void>> start_core(SharedCoreState state, const ServicePaths& paths,
                                                Request::Start request, const CoreTiming& timing,
                                                std::function<void()> request_done = {});

// Switches `keep_alive` off, then kills and reaps the core if there is one. The caller holds the lock.
void terminate_core(CoreState& state);

// Takes the lock and terminates the core; the service's stop runs it once.
boost::asio::awaitable<void> shutdown_core(SharedCoreState state);

// Whether the core is alive, for Status: false without a core, after its exit and when its state
// cannot be queried. An exited core is left for the supervisor to reap. The caller holds the lock.
bool core_running(const CoreState& state);

// Forever, one cycle per period: reap an exited core and, while `keep_alive` is on, relaunch it
// within the restart limit. Ends only by cancellation.
boost::asio::awaitable<void> supervise_core(SharedCoreState state, std::shared_ptr<const ServicePaths> paths,
                                            CoreTiming timing);

// One supervisor cycle (without its sleep).
boost::asio::awaitable<void> supervise_once(const SharedCoreState& state, const ServicePaths& paths,
                                            const CoreTiming& timing);

// Launches the core: `core_exe run -c <config_file> -D <data_dir>`, by absolute path only.
Result<ChildProcess> spawn_core(const ServicePaths& paths);

// The last kLogTailBytes bytes of the file as text, each maximal invalid UTF-8 part replaced by one
// U+FFFD; empty when the file cannot be read.
std::string read_log_tail(const std::filesystem::path& log_file);

}  // namespace rvpn
