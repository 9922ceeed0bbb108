// Start at login: an XDG autostart entry that runs the program with "--autostart".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace rvpn::shell {

// "$XDG_CONFIG_HOME/autostart/<app_id>.desktop", with ~/.config when the variable is unset or not
// absolute.
std::filesystem::path autostart_entry_path(std::string_view app_id);

// The entry's text; the program path is quoted by the desktop-entry rules.
std::string autostart_entry_text(const std::filesystem::path& program, std::string_view name);

// Writes the entry (atomically, 0600 inside a created folder) or removes it; removing a missing
// entry succeeds.
Result<void> enable_autostart(const std::filesystem::path& entry, const std::filesystem::path& program,
                              std::string_view name);
Result<void> disable_autostart(const std::filesystem::path& entry);

// Quotes `arg` for the Exec key of a desktop entry.
std::string quote_exec_arg(std::string_view arg);

}  // namespace rvpn::shell
