// The failure scenario a test gives the fake core.
//
// Where it comes from: the file "fake-core-scenario.json" in the folder of the configuration file
// (`-c`). No such file: the fake behaves like a healthy core. A file that cannot be read as the
// format below is refused with a FATAL line, so a typo in a test never passes silently. Every key
// is optional; unknown keys are refused:
//
//   {
//     "start_exit": {"code": 1, "log": ["line", ...]},  // after the configuration check: write
//                                                       // the lines verbatim to the log, exit
//     "crash": {"after_s": 2, "code": 2, "log": [...]}, // same, N seconds after a good start
//     "api_stop": {"after_s": 3, "mode": "refuse"},    // control API stops answering: "refuse"
//                                                       // closes the port, "hang" keeps accepting
//                                                       // and never replies
//     "slow": {"ms": 1500, "paths": ["/connections"]}, // delay control-API replies
//     "malformed": {"paths": ["/proxies/*"]},           // reply 200 with a body that is not JSON
//     "tun": "pretend",                                  // accept "tun-in" without a TUN device
//     "auto_now": "key",                                 // `now` of the "auto" group
//     "delays": {"key": 120, "other": -1},               // delay test result per outbound tag:
//                                                       // <= 0 fails at once, above the request's
//                                                       // timeout times out (default 100 ms)
//     "traffic": {"download_per_s": 1000, "upload_per_s": 10, "chains": ["key", "proxy"]}
//                                                       // one extra connection that grows by these
//                                                       // rates, counted in the totals too
//   }
//
// "paths" match the request path without its query, exactly as sent (still percent-encoded); an
// entry ending in "*" matches every path that begins with what stands before it. Missing "paths"
// means every path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace rvpn::fake {

struct ScenarioExit {
  double after_s = 0;
  int code = 1;
  std::vector<std::string> log;
};

struct PathSet {
  bool all = true;
  std::vector<std::string> patterns;
  bool matches(std::string_view path) const;
};

enum class ApiStopMode { refuse, hang };

struct Scenario {
  std::optional<ScenarioExit> start_exit;
  std::optional<ScenarioExit> crash;
  std::optional<double> api_stop_after_s;
  ApiStopMode api_stop_mode = ApiStopMode::refuse;
  int slow_ms = 0;
  PathSet slow_paths;
  std::optional<PathSet> malformed;
  bool tun_pretend = false;
  std::optional<std::string> auto_now;
  std::map<std::string, std::int64_t> delays;
  std::uint64_t download_per_s = 0;
  std::uint64_t upload_per_s = 0;
  std::vector<std::string> traffic_chains;
  bool has_traffic = false;
};

inline constexpr std::string_view kScenarioFileName = "fake-core-scenario.json";

Result<Scenario> parse_scenario(std::string_view text);
// Reads kScenarioFileName in `config_dir`; a missing file gives the healthy default.
Result<Scenario> load_scenario(const std::string& config_dir);

}  // namespace rvpn::fake
