/*
 * Reads an optional scenario JSON file from the config directory and turns it into a Scenario
 * describing how the fake core should behave. A missing file gives a default Scenario. Parsing is
 * strict: every object rejects keys it does not know, and the first error, prefixed with the path
 * of the offending key, ends parsing. After the top-level keys are checked, the exit settings are
 * read, then the API, proxy and traffic sections in a fixed order, each filling its own fields of
 * the same Scenario.
 */
#include "scenario.h"

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include <nlohmann/json.hpp>

namespace rvpn::fake {

namespace {

using nlohmann::json;

// Scenario files are a few hundred bytes; anything far larger is a mistake.
constexpr std::uintmax_t kMaxScenarioBytes = 1 << 20;

Result<void> only_keys(const json& obj, std::string_view where,
                       std::initializer_list<std::string_view> keys) {
  // Keys are compared by a linear scan, which is enough for the few keys each object allows.
  if (!obj.is_object()) return make_error(std::string(where) + ": not an object");
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (auto key : keys) known = known || key == k;
    if (!known) return make_error(std::string(where) + ": unknown key \"" + k + "\"");
  }
  return {};
}

Result<std::vector<std::string>> strings(const json& v, std::string_view where) {
  if (!v.is_array()) return make_error(std::string(where) + ": not an array");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return make_error(std::string(where) + ": not a text");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// default_code applies when "code" is absent: 1 for start_exit and 2 for crash. needs_after makes
// "after_s" required, which only crash uses.
Result<ScenarioExit> parse_exit(const json& v, std::string_view where, int default_code, bool needs_after) {
  if (auto r = only_keys(v, where, {"after_s", "code", "log"}); !r) return make_error(r.error());
  ScenarioExit e;
  e.code = default_code;
  if (v.contains("after_s")) {
    // Fractions such as 0.5 are accepted. Negative values are not.
    if (!v["after_s"].is_number() || v["after_s"].get<double>() < 0)
      return make_error(std::string(where) + ".after_s: not a number >= 0");
    e.after_s = v["after_s"].get<double>();
  } else if (needs_after) {
    return make_error(std::string(where) + ".after_s: missing");
  }
  if (v.contains("code")) {
    if (!v["code"].is_number_integer()) return make_error(std::string(where) + ".code: not an integer");
    e.code = v["code"].get<int>();
  }
  if (v.contains("log")) {
    auto lines = strings(v["log"], std::string(where) + ".log");
    if (!lines) return make_error(lines.error());
    e.log = std::move(*lines);
  }
  return e;
}

Result<PathSet> parse_paths(const json& v, std::string_view where) {
  PathSet set;
  // Without "paths" the set keeps its default. With a list, all is cleared so only the listed
  // patterns match, and an empty list matches nothing.
  if (!v.contains("paths")) return set;
  auto list = strings(v["paths"], std::string(where) + ".paths");
  if (!list) return make_error(list.error());
  set.all = false;
  set.patterns = std::move(*list);
  return set;
}

Result<void> parse_api(const json& root, Scenario& s) {
  if (root.contains("api_stop")) {
    const json& v = root["api_stop"];
    if (auto r = only_keys(v, "api_stop", {"after_s", "mode"}); !r) return r;
    // after_s is required for api_stop, while "mode" defaults to "refuse".
    if (!v.contains("after_s") || !v["after_s"].is_number() || v["after_s"].get<double>() < 0)
      return make_error("api_stop.after_s: not a number >= 0");
    s.api_stop_after_s = v["after_s"].get<double>();
    std::string mode = v.value("mode", std::string("refuse"));
    if (mode != "refuse" && mode != "hang") return make_error("api_stop.mode: \"refuse\" or \"hang\"");
    s.api_stop_mode = mode == "hang" ? ApiStopMode::hang : ApiStopMode::refuse;
  }
  if (root.contains("slow")) {
    const json& v = root["slow"];
    if (auto r = only_keys(v, "slow", {"ms", "paths"}); !r) return r;
    // The range is checked on a 64-bit value before narrowing to int, so the stored value always
    // lies within 0 to 600000.
    if (!v.contains("ms") || !v["ms"].is_number_integer() || v["ms"].get<std::int64_t>() < 0 ||
        v["ms"].get<std::int64_t>() > 600000)
      return make_error("slow.ms: an integer from 0 to 600000");
    s.slow_ms = v["ms"].get<int>();
    auto paths = parse_paths(v, "slow");
    if (!paths) return make_error(paths.error());
    s.slow_paths = std::move(*paths);
  }
  if (root.contains("malformed")) {
    if (auto r = only_keys(root["malformed"], "malformed", {"paths"}); !r) return r;
    auto paths = parse_paths(root["malformed"], "malformed");
    if (!paths) return make_error(paths.error());
    s.malformed = std::move(*paths);
  }
  return {};
}

Result<void> parse_proxies(const json& root, Scenario& s) {
  if (root.contains("tun")) {
    // A JSON value of any other type or content is not equal to "pretend" and is rejected.
    if (root["tun"] != "pretend") return make_error("tun: only \"pretend\"");
    s.tun_pretend = true;
  }
  if (root.contains("auto_now")) {
    if (!root["auto_now"].is_string()) return make_error("auto_now: not a text");
    s.auto_now = root["auto_now"].get<std::string>();
  }
  if (root.contains("delays")) {
    if (!root["delays"].is_object()) return make_error("delays: not an object");
    for (const auto& [k, v] : root["delays"].items()) {
      if (!v.is_number_integer()) return make_error("delays." + k + ": not an integer");
      s.delays[k] = v.get<std::int64_t>();
    }
  }
  return {};
}

Result<void> parse_traffic(const json& root, Scenario& s) {
  if (!root.contains("traffic")) return {};
  const json& v = root["traffic"];
  if (auto r = only_keys(v, "traffic", {"download_per_s", "upload_per_s", "chains"}); !r) return r;
  for (auto [key, field] :
       {std::pair{"download_per_s", &s.download_per_s}, {"upload_per_s", &s.upload_per_s}}) {
    if (!v.contains(key)) continue;
    // Only non-negative integers pass; negative numbers and fractions fail.
    if (!v[key].is_number_unsigned())
      return make_error(std::string("traffic.") + key + ": not an integer >= 0");
    *field = v[key].get<std::uint64_t>();
  }
  // "direct" is the default chain whenever a traffic section exists, even when it gives only
  // rates.
  s.traffic_chains = {"direct"};
  if (v.contains("chains")) {
    auto chains = strings(v["chains"], "traffic.chains");
    if (!chains) return make_error(chains.error());
    s.traffic_chains = std::move(*chains);
  }
  s.has_traffic = true;
  return {};
}

}  // namespace

bool PathSet::matches(std::string_view path) const {
  if (all) return true;
  for (const auto& p : patterns) {
    if (!p.empty() && p.back() == '*') {
      if (path.substr(0, p.size() - 1) == std::string_view(p).substr(0, p.size() - 1)) return true;
    } else if (p == path) {
      return true;
    }
  }
  return false;
}

Result<Scenario> parse_scenario(std::string_view text) {
  // Parsing does not throw here; invalid text yields a discarded value, which is checked below.
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) return make_error("not JSON");
  if (auto r = only_keys(
          root, "scenario",
          {"start_exit", "crash", "api_stop", "slow", "malformed", "tun", "auto_now", "delays", "traffic"});
      !r)
    return make_error(r.error());
  Scenario s;
  if (root.contains("start_exit")) {
    auto e = parse_exit(root["start_exit"], "start_exit", 1, false);
    if (!e) return make_error(e.error());
    s.start_exit = std::move(*e);
  }
  if (root.contains("crash")) {
    auto e = parse_exit(root["crash"], "crash", 2, true);
    if (!e) return make_error(e.error());
    s.crash = std::move(*e);
  }
  // Each step returns at its first error, so later sections are not read once one fails.
  for (auto step : {parse_api, parse_proxies, parse_traffic}) {
    if (auto r = step(root, s); !r) return make_error(r.error());
  }
  return s;
}

Result<Scenario> load_scenario(const std::string& config_dir) {
  std::filesystem::path file = std::filesystem::path(config_dir) / kScenarioFileName;
  std::error_code ec;
  // If the existence check itself fails, it returns false as well, and the file is treated as
  // absent.
  if (!std::filesystem::exists(file, ec)) return Scenario{};
  auto size = std::filesystem::file_size(file, ec);
  // The size is checked before reading so that an oversized file is never loaded into memory.
  if (ec || size > kMaxScenarioBytes) return make_error(file.string() + ": unreadable or too large");
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  // A failed read leaves the stream in a failed state, which is reported before any parsing.
  if (!in) return make_error(file.string() + ": unreadable");
  auto s = parse_scenario(buf.str());
  if (!s) return make_error(file.string() + ": " + s.error());
  return s;
}

}  // namespace rvpn::fake
