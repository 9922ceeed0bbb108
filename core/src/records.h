// The client's records: settings, servers, account, subscription, routing rules, traffic counters
// and connection status, with their defaults, strict JSON readers and JSON value forms.
//
// Records are plain values; copying one copies everything in it. They have no locks of their own:
// the state object guards each held record with its own asynchronous lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace rvpn {

// Connection mode: TUN through the service, or a local proxy run by the client itself.
enum class Mode { tun = 0, proxy = 1 };
// How the per-application filter uses its program list.
enum class FilterMode { all = 0, except = 1, only = 2 };
enum class ConnState { off = 0, connecting = 1, on = 2, reconnecting = 3, error = 4 };

std::string_view to_text(Mode m);
std::string_view to_text(FilterMode m);
std::string_view to_text(ConnState s);

Result<Mode> mode_from_json_text(std::string_view text);
Result<Mode> mode_from_json_value(const nlohmann::json& v);
Result<FilterMode> filter_mode_from_json_text(std::string_view text);
Result<FilterMode> filter_mode_from_json_value(const nlohmann::json& v);
nlohmann::json mode_to_json(Mode m);
nlohmann::json filter_mode_to_json(FilterMode m);

struct AppFilter {
  FilterMode mode = FilterMode::all;
  std::vector<std::string> apps;  // executable file names

  static Result<AppFilter> from_json_text(std::string_view text);
  static Result<AppFilter> from_json_value(const nlohmann::json& v);
  bool operator==(const AppFilter&) const = default;
};

struct Settings {
  Mode mode = Mode::tun;
  std::string server = "auto";
  bool kill_switch = false;
  bool auto_reconnect = true;
  bool notifications = true;
  bool autostart = true;
  bool auto_connect = false;
  std::string theme = "auto";
  bool filters = true;
  AppFilter app_filter;
  bool ru_direct = true;
  std::vector<std::string> always_proxy;
  std::vector<std::string> always_direct;
  std::string hotkey = "Ctrl+Alt+P";

  static Settings default_value() { return Settings{}; }
  static Result<Settings> from_json_text(std::string_view text);
  static Result<Settings> from_json_value(const nlohmann::json& v);
  // Value form for the page and the settings patch: keys in byte order.
  static nlohmann::json to_json(const Settings& s);
  bool operator==(const Settings&) const = default;
};

struct Server {
  std::string key;
  std::string name;
  std::string country;
  std::string host;
  std::uint16_t port = 0;
  std::string uuid;
  std::string flow;
  std::string security;
  std::string sni;
  std::string fingerprint;
  std::string public_key;
  std::string short_id;
  std::string network;
  std::string path;
  std::string http_host;
  std::string mode;

  static Result<std::vector<Server>> list_from_json_text(std::string_view text);
  bool operator==(const Server&) const = default;
};

struct Account {
  std::string token;
  std::string sub_url;
  std::string name;
  std::string via;

  static Result<Account> from_json_text(std::string_view text);
  bool operator==(const Account&) const = default;
};

struct UserInfo {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t total = 0;
  std::uint64_t expire = 0;

  static Result<UserInfo> from_json_text(std::string_view text);
  bool operator==(const UserInfo&) const = default;
};

struct SubInfo {
  UserInfo info;
  std::string title;
  std::int64_t fetched_at = 0;
  std::string problem;

  static Result<SubInfo> from_json_text(std::string_view text);
  bool operator==(const SubInfo&) const = default;
};

struct Traffic {
  std::string date;  // local "%Y-%m-%d" of the day counters
  std::uint64_t proxy = 0;
  std::uint64_t direct = 0;
  std::string month;  // local "%Y-%m" of the month counters
  std::uint64_t month_proxy = 0;
  std::uint64_t month_direct = 0;

  static Result<Traffic> from_json_text(std::string_view text);
  bool operator==(const Traffic&) const = default;
};

struct RuleSetRef {
  std::string tag;
  std::string url;

  static Result<std::vector<RuleSetRef>> list_from_json_text(std::string_view text);
  static Result<std::vector<RuleSetRef>> list_from_json_value(const nlohmann::json& v);
  bool operator==(const RuleSetRef&) const = default;
};

struct RoutingRules {
  std::uint64_t version = 1791936000;
  std::vector<std::string> direct_domain_suffix{"ru", "su", "xn--p1ai"};
  std::vector<std::string> direct_ip_cidr;
  std::vector<RuleSetRef> direct_rule_sets{
      {"geosite-category-ru",
       "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-category-ru.srs"},
      {"geoip-ru", "https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/geoip-ru.srs"}};
  std::string dns_direct = "8.8.8.8";  // plain UDP resolver for names that go direct
  std::string dns_remote = "1.1.1.1";  // DNS-over-HTTPS resolver reached through the proxy

  static RoutingRules default_value() { return RoutingRules{}; }
  static Result<RoutingRules> from_json_text(std::string_view text);
  static Result<RoutingRules> from_json_value(const nlohmann::json& v);
  bool operator==(const RoutingRules&) const = default;
};

struct ConnStatus {
  ConnState status = ConnState::off;
  std::int64_t since = 0;
  std::string error;
  std::string detail;
  std::optional<Mode> mode;
  std::string now;  // key of the server the core uses at present
  std::uint64_t down_speed = 0;
  std::uint64_t up_speed = 0;

  static nlohmann::json to_json(const ConnStatus& c);
  bool operator==(const ConnStatus&) const = default;
};

}  // namespace rvpn
