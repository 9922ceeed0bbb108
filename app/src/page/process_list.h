// The program picker of the per-application filter: the running programs of this machine, and the
// program file chosen in the system's file dialog. Neither changes anything; the page adds a name
// to the filter through the settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "process_filter.h"
#include "result.h"

namespace rvpn {

// Stable sort by the full Unicode lower-case form of the name, compared as UTF-8 bytes.
void sort_processes_by_name(std::vector<ProcessItem>& items);

// Drops every entry whose name equals the name of the entry kept before it, byte for byte but with
// A-Z taken as a-z (so the names have the same length); the first of each run stays.
void drop_neighbour_duplicates(std::vector<ProcessItem>& items);

// The page's `list_processes` over one pass of `source`: [{"exe": name, "path": path}, ...]
// filtered by `rules`, sorted and de-duplicated.
nlohmann::json list_processes(ProcessSource& source, const ProcessFilterRules& rules);
// The same over this machine's process table.
nlohmann::json list_running_programs();

inline constexpr std::string_view kDialogTitle = "Выберите программу";
inline constexpr std::string_view kDialogFilterName = "Программы";
inline constexpr std::string_view kChannelClosedText = "channel closed";

// Receives the chosen file's local path, or none when the dialog was cancelled or the choice is no
// local file. Called at most once, from any thread; dropping every copy uncalled means the dialog
// ended without an answer.
using FileChoice = std::function<void(std::optional<std::string> path)>;
// Opens the program file dialog without waiting for it and reports through the callback.
using OpenFileDialog = std::function<void(FileChoice done)>;

// The page's `pick_exe`: the chosen program's file name (normalised) or null; kChannelClosedText
// when the dialog never answers. Holds no thread while the dialog is open.
boost::asio::awaitable<Result<nlohmann::json>> pick_exe(OpenFileDialog open);

// The answer for one outcome of the dialog: the normalised file name, or null. A name in the Linux
// form (no ".exe") is answered only for a regular file with an execute permission bit, and through
// links it is the name of the file they finally lead to.
nlohmann::json pick_exe_answer(const std::optional<std::string>& path);

}  // namespace rvpn
