// Routing rules from the back end and the rule-set files they name, at most about once in 20 hours.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "backend/backend_env.h"
#include "engine/engine.h"

namespace rvpn {

// How long a complete download pass stays fresh.
inline constexpr std::chrono::hours kRoutingRefreshInterval{20};
// A rule-set body shorter than this is refused: no real rule set is that small.
inline constexpr std::size_t kMinRuleSetBytes = 17;
// The largest rule-set body downloaded. A bigger answer is not saved (an earlier file stays), yet it
// leaves the pass complete: fetching it again before the gate opens would only bring it once more.
inline constexpr std::size_t kMaxRuleSetDownloadBytes = std::size_t{64} << 20;

// The marker file whose modification time records the last complete pass.
std::filesystem::path rules_marker(const std::filesystem::path& data_dir);
// The marker's modification time, none when it is missing or cannot be read.
std::optional<std::chrono::system_clock::time_point> rules_checked_at(const std::filesystem::path& data_dir);

// Unless `force` is set or the marker is fresh (younger than 20 hours by `app.clock`, or dated in the
// future): fetches the rules (kept in memory and in routing.json when the answer reads as routing
// rules), downloads every rule set of the held rules into data_dir/rules (bodies of 17 bytes up to
// kMaxRuleSetDownloadBytes, saved whole through a temporary file) and renews the marker when every
// download and write succeeded or was only over the size cap. Then, always, copies rule-set files
// of exe_dir/rules that data_dir/rules lacks. Every failure is absorbed; locks are never held across
// a request or a file operation. `max_rule_set_bytes` is the size cap (smaller in tests).
boost::asio::awaitable<void> refresh_routing(App& app, bool force, BackendEnv env = {},
                                             std::size_t max_rule_set_bytes = kMaxRuleSetDownloadBytes);

}  // namespace rvpn
