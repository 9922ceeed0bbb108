// The page's view of the client state (the payload of the "state" event) and the tray's view of the
// connection status. Pure functions over copies of the records; the state object takes the locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records.h"

namespace rvpn {

// Latency per server key in whole milliseconds; an entry without a value means "no answer".
using PingMap = std::map<std::string, std::optional<std::uint32_t>>;

// Copies of the parts of the state that the snapshot shows, each taken under its own lock.
struct SnapshotParts {
  Account account;
  std::vector<Server> servers;
  PingMap pings;
  SubInfo sub;
  Traffic traffic;
  nlohmann::json settings;  // Settings::to_json, made while the settings lock was held
  nlohmann::json conn;      // ConnStatus::to_json, made while the conn lock was held
};

// Link to the user's personal page derived from the subscription link, or "" when the link has no
// usable last path segment.
std::string cabinet_link(std::string_view origin, std::string_view sub_url);

// The whole snapshot object; keys print in byte order. The token never reaches it.
nlohmann::json build_snapshot(std::string_view origin, const SnapshotParts& parts);

// What the tray shows for a status.
enum class TrayIconKind { off, active, trouble };  // one image each: off / connecting+on / reconnecting+error

struct TrayMenuItem {
  std::string id;    // "" for a separator
  std::string text;  // "" for a separator
  bool operator==(const TrayMenuItem&) const = default;
};

struct TrayView {
  TrayIconKind icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool operator==(const TrayView&) const = default;
};

TrayIconKind tray_icon_for_state(ConnState s);
std::string_view tray_tooltip(ConnState s);
std::vector<TrayMenuItem> build_tray_menu(ConnState s);
TrayView tray_view(ConnState s);

}  // namespace rvpn
