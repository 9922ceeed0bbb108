// The update check: asks the back end for the current release, decides whether it is newer than this
// client, keeps the result in a process-wide cache, sends it to the page as event "update" and, from
// the background task, announces each newly seen version once by a notification.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/backend_env.h"
#include "result.h"

namespace rvpn {

class App;

inline constexpr std::string_view kUpdateTitle = "Вышла новая версия RorevORU";

struct ParsedVersion {
  std::vector<std::uint32_t> numbers;
  bool release = true;  // no pre-release part
  std::string pre;      // everything after the first "-"
};

// "1.2.0-beta.1" gives [1, 2, 0], not a release, "beta.1"; a piece that is not an unsigned 32-bit
// decimal number (an optional "+", then digits) counts as 0, empty pieces too.
ParsedVersion parse_version(std::string_view text);
// Numbers element by element (a longer list wins over its own prefix), then a release over a
// pre-release, then the pre-release texts byte by byte.
bool is_newer(const ParsedVersion& candidate, const ParsedVersion& current);
// The release named by the answer's `version` without its leading "v"s; empty when it is no text.
std::string latest_version(const nlohmann::json& answer);
// The notice body for `latest`: "-alpha" and "-beta" shown with a space.
std::string update_notice_body(std::string latest);

// The process-wide cache of the last successful check and the version the background task last
// saw. Each is copied or replaced under a short lock; any thread.
class UpdateState {
 public:
  // The cached UpdateInfo, null before the first successful check.
  nlohmann::json info() const;
  void store(const nlohmann::json& info);
  // Replaces the last seen version; true when `latest` differs from it.
  bool note_latest(const std::string& latest);

 private:
  mutable std::mutex mu_;
  std::optional<nlohmann::json> cache_;
  std::string last_notified_;
};

// One check: the UpdateInfo object (`available`, `checked_at`, `current`, `latest`, `notes`), also
// stored in the cache and sent as event "update"; or the request's error text, leaving the cache.
boost::asio::awaitable<Result<nlohmann::json>> fetch_update_info(App& app, UpdateState& state,
                                                                 BackendEnv env);

struct UpdateOptions {
  std::chrono::milliseconds first_delay{20000};
  std::chrono::milliseconds period{6 * 3600 * 1000};
};

class UpdateTask {
 public:
  UpdateTask(std::shared_ptr<App> app, std::shared_ptr<UpdateState> state, BackendEnv env,
             UpdateOptions options = {});
  // One check with its notice (without the waits); a failed check is dropped.
  boost::asio::awaitable<void> pass();
  // The first delay, then pass and wait for ever.
  boost::asio::awaitable<void> run();

 private:
  std::shared_ptr<App> app_;
  std::shared_ptr<UpdateState> state_;
  BackendEnv env_;
  UpdateOptions options_;
};

// The task body that set-up starts once.
boost::asio::awaitable<void> update_task(std::shared_ptr<App> app, std::shared_ptr<UpdateState> state,
                                         BackendEnv env, UpdateOptions options = {});

}  // namespace rvpn
