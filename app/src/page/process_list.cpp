#include "page/process_list.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "normalize.h"
#include "processes.h"
#include "text.h"

namespace rvpn {

namespace asio = boost::asio;

namespace {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Answers the dialog's outcome once; when the last copy of the callback goes without an answer, it
// answers that the dialog ended unanswered.
class ChoiceSlot {
 public:
  explicit ChoiceSlot(std::unique_ptr<HandOff<bool, std::optional<std::string>>> hand)
      : hand_(std::move(hand)) {}
  ChoiceSlot(const ChoiceSlot&) = delete;
  ChoiceSlot& operator=(const ChoiceSlot&) = delete;
  ~ChoiceSlot() {
    if (hand_) (*hand_)(false, std::nullopt);
  }
  void answer(std::optional<std::string> path) {
    auto hand = std::move(hand_);
    if (hand) (*hand)(true, std::move(path));
  }

 private:
  // A dialog answers on the UI thread and the slot is dropped wherever its last copy goes; the
  // hand-off takes one call from any thread.
  std::unique_ptr<HandOff<bool, std::optional<std::string>>> hand_;
};

// The file a chosen path finally names (links followed), when that is a regular file someone may
// execute; none otherwise.
std::optional<std::string> executable_target(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  const fs::file_status st = fs::status(target, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  constexpr auto kAnyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((st.permissions() & kAnyExec) == fs::perms::none) return std::nullopt;
  return target.string();
}

}  // namespace

void sort_processes_by_name(std::vector<ProcessItem>& items) {
  if (items.size() < 2) return;
  std::vector<std::pair<std::string, ProcessItem>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) keyed.emplace_back(lower_case_utf8(item.name), std::move(item));
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

void drop_neighbour_duplicates(std::vector<ProcessItem>& items) {
  std::vector<ProcessItem> kept;
  kept.reserve(items.size());
  for (auto& item : items) {
    if (!kept.empty() && same_name_ascii_case(kept.back().name, item.name)) continue;
    kept.push_back(std::move(item));
  }
  items = std::move(kept);
}

nlohmann::json list_processes(ProcessSource& source, const ProcessFilterRules& rules) {
  std::vector<ProcessItem> items;
  while (auto item = next_foreign_process(source, rules)) items.push_back(std::move(*item));
  sort_processes_by_name(items);
  drop_neighbour_duplicates(items);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) {
    nlohmann::json entry = nlohmann::json::object();
    entry["exe"] = json_text(item.name);
    entry["path"] = json_text(item.path);
    out.push_back(std::move(entry));
  }
  return out;
}

nlohmann::json list_running_programs() {
  ProcessTable table;
  return list_processes(table, linux_process_rules());
}

nlohmann::json pick_exe_answer(const std::optional<std::string>& path) {
  if (!path) return nullptr;
  auto name = normalize_app_name(to_valid_utf8(*path));
  if (!name) return nullptr;
  if (has_exe_extension(*name)) return json_text(*name);
  // A name without ".exe" stands for a Linux program, which is known by its execute permission, not
  // by its name: the chosen file must be a regular file that someone may execute. Through a link
  // (/usr/bin/python3 and the like) the program that runs is the link's target, and the process list
  // and the core know it by the target's name, so that name is the answer.
  const std::optional<std::string> target = executable_target(*path);
  if (!target) return nullptr;
  auto program = normalize_app_name(to_valid_utf8(*target));
  if (!program) return nullptr;
  return json_text(*program);
}

asio::awaitable<Result<nlohmann::json>> pick_exe(OpenFileDialog open) {
  OpenFileDialog* opener = &open;
  auto start = [opener](auto handler) {
    auto hand = std::make_unique<HandOff<bool, std::optional<std::string>>>(std::move(handler));
    auto slot = std::make_shared<ChoiceSlot>(std::move(hand));
    if (*opener) (*opener)([slot](std::optional<std::string> chosen) { slot->answer(std::move(chosen)); });
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool, std::optional<std::string>)>(
      start, asio::use_awaitable);
  std::tuple<bool, std::optional<std::string>> outcome = co_await std::move(waiting);
  if (!std::get<0>(outcome)) co_return Error{std::string(kChannelClosedText)};
  co_return pick_exe_answer(std::get<1>(outcome));
}

}  // namespace rvpn
