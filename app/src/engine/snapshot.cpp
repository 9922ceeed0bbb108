/*
 * Builds the JSON the page receives and the tray's view from the engine's state. build_snapshot
 * combines the parts read for App::snapshot into one object with nested account, servers, sub and
 * traffic objects, joining each server with its latency from the ping map. The tray functions map
 * a connection state to an icon kind, tooltip and menu, which tray_view bundles.
 */
#include "engine/snapshot.h"

#include <algorithm>

#include "normalize.h"
#include "text.h"
#include "version.h"

namespace rvpn {
namespace {

// ASCII letters, digits, '-' and '_' only.
bool is_cabinet_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

nlohmann::json account_json(std::string_view origin, const Account& a) {
  return {{"cabinet", json_text(cabinet_link(origin, a.sub_url))},
          {"has_token", !a.token.empty()},
          {"logged_in", !a.sub_url.empty()},
          {"name", json_text(a.name)},
          {"via", json_text(a.via)}};
}

nlohmann::json servers_json(const std::vector<Server>& servers, const PingMap& pings) {
  auto out = nlohmann::json::array();
  for (const Server& s : servers) {
    nlohmann::json ping = nullptr;
    // Null when the key has no entry or its probe found no latency.
    if (auto it = pings.find(s.key); it != pings.end() && it->second) ping = *it->second;
    out.push_back({{"country", json_text(s.country)},
                   {"key", json_text(s.key)},
                   {"lte", is_lte_server_name(s.name)},
                   {"name", json_text(s.name)},
                   {"ping", std::move(ping)}});
  }
  return out;
}

}  // namespace

std::string cabinet_link(std::string_view origin, std::string_view sub_url) {
  // The slashes are counted before the trailing ones are stripped.
  const auto slashes = std::count(sub_url.begin(), sub_url.end(), '/');
  std::string_view rest = sub_url;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto cut = rest.rfind('/');
  const std::string_view candidate = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  // An empty segment, fewer than three slashes or any other character gives an empty link.
  if (candidate.empty() || slashes <= 2 ||
      !std::all_of(candidate.begin(), candidate.end(), is_cabinet_char)) {
    return "";
  }
  std::string link(origin);
  link += "/s/";
  link += candidate;
  return link;
}

nlohmann::json build_snapshot(std::string_view origin, const SnapshotParts& p) {
  // The conn and settings parts go in as their own JSON; sub and traffic are spelled out field by
  // field.
  return {{"account", account_json(origin, p.account)},
          {"api", json_text(origin)},
          {"conn", p.conn},
          {"servers", servers_json(p.servers, p.pings)},
          {"settings", p.settings},
          {"sub",
           {{"expire", p.sub.info.expire},
            {"fetched_at", p.sub.fetched_at},
            {"problem", json_text(p.sub.problem)},
            {"title", json_text(p.sub.title)}}},
          {"traffic",
           {{"direct", p.traffic.direct},
            {"month_direct", p.traffic.month_direct},
            {"month_proxy", p.traffic.month_proxy},
            {"proxy", p.traffic.proxy}}},
          {"tun_available", true},
          {"version", kAppVersion}};
}

TrayIconKind tray_icon_for_state(ConnState s) {
  switch (s) {
    case ConnState::off:
      return TrayIconKind::off;
    case ConnState::connecting:
    case ConnState::on:
      // Connecting shares the active icon with on; reconnecting shares the trouble icon with
      // error.
      return TrayIconKind::active;
    case ConnState::reconnecting:
    case ConnState::error:
      return TrayIconKind::trouble;
  }
  // Reached only by a value outside the listed states.
  return TrayIconKind::off;
}

std::string_view tray_tooltip(ConnState s) {
  switch (s) {
    case ConnState::off:
      return "RorevORU: не подключено";
    case ConnState::connecting:
      return "RorevORU: подключаемся…";
    case ConnState::on:
      return "RorevORU: подключено";
    case ConnState::reconnecting:
      return "RorevORU: переподключаемся…";
    case ConnState::error:
      return "RorevORU: ошибка подключения";
  }
  return "RorevORU";
}

std::vector<TrayMenuItem> build_tray_menu(ConnState s) {
  // The toggle entry offers to disconnect in the three active states, in line with toggle_task,
  // which connects only from off or error.
  const bool active = s == ConnState::connecting || s == ConnState::on || s == ConnState::reconnecting;
  return {{"toggle", active ? "Отключить" : "Подключить"},
          {"servers", "Выбрать сервер…"},
          {"", ""},
          {"open", "Открыть RorevORU"},
          {"", ""},
          {"quit", "Выход"}};
}

TrayView tray_view(ConnState s) {
  return {tray_icon_for_state(s), std::string(tray_tooltip(s)), build_tray_menu(s)};
}

}  // namespace rvpn
