// The settings change (`set_settings`) and the normalisation of single entries (`normalize`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "records.h"
#include "result.h"

namespace rvpn::shell {

// Each entry through normalize_domain; entries without a result dropped, then every entry equal to
// the one kept just before it. Order is kept; nothing is sorted.
std::vector<std::string> normalize_domain_list(const std::vector<std::string>& list);

// The same for program names, through normalize_app_name.
std::vector<std::string> normalize_app_list(const std::vector<std::string>& list);

// The three user lists of `s` normalised in place.
void normalize_settings_lists(Settings& s);

// Lays the top-level members of `patch` (when it is an object) over the current settings, reads
// them back, normalises the lists, stores and saves them, applies the side effects (start at login,
// hotkey, reconnect or live server switch) and broadcasts the state. Gives the new settings object,
// or "настройки: ..." when the merged object does not read back (then nothing changes).
boost::asio::awaitable<Result<nlohmann::json>> change_settings(CommandEnv& env, const nlohmann::json& patch);

// The `normalize` command: kind "domain" normalises a site, any other kind a program file name.
Result<std::string> normalize_entry(std::string_view kind, std::string_view value);

}  // namespace rvpn::shell
