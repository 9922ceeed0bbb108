// The client's state files in its data directory: the text form of each record, the one atomic save
// procedure and the bounded loaders with their fallbacks.
//
// Saves are synchronous file operations; any thread may call them. Saves of one target file are
// serialised by a lock per file inside this module, so overlapping saves publish one complete file
// each, never a mixture. A save writes "<name>.tmp" beside the target, flushes it to disk and renames
// it over the target: a failure at any step leaves the previous file in place (and the temporary file,
// which the next save of that file overwrites).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records.h"
#include "result.h"

namespace rvpn {

// Largest state file the loaders read; a bigger file counts as unreadable and yields the fallback.
inline constexpr std::size_t kMaxStateFileBytes = 16u << 20;

// Record serialisers: fields in declaration order, texts repaired to valid UTF-8 (lossy) so that
// dump() cannot throw.
nlohmann::ordered_json to_ordered_json(const Settings& s);
nlohmann::ordered_json to_ordered_json(const AppFilter& f);
nlohmann::ordered_json to_ordered_json(const Server& s);
nlohmann::ordered_json to_ordered_json(const std::vector<Server>& servers);
nlohmann::ordered_json to_ordered_json(const Account& a);
nlohmann::ordered_json to_ordered_json(const UserInfo& u);
nlohmann::ordered_json to_ordered_json(const SubInfo& s);
nlohmann::ordered_json to_ordered_json(const Traffic& t);
nlohmann::ordered_json to_ordered_json(const RuleSetRef& r);
nlohmann::ordered_json to_ordered_json(const RoutingRules& r);

// The pretty form: two spaces per depth, no line break after the closing bracket.
std::string pretty_text(const nlohmann::ordered_json& record);
// The compact form of routing.json: no white space at all.
std::string compact_text(const RoutingRules& rules);

// Creates `dir` and its missing parents; the directory itself, when created here, gets owner-only
// access (it holds the account token and the subscription link).
Result<void> ensure_private_dir(const std::filesystem::path& dir);
// Publishes `text` as dir/file_name through dir/file_name.tmp (created owner-only, flushed to disk,
// renamed over the target). Creates no directory. On failure the target keeps its previous content,
// and the error is the system's text: its message for the error code, then " (os error N)".
Result<void> write_text_atomic(const std::filesystem::path& dir, std::string_view file_name,
                               std::string_view text);
// Saves one record in the pretty form: creates the directory, then write_text_atomic. Every failure is
// dropped; the next save of the same file tries again from the start.
void write_json_atomic(const std::filesystem::path& dir, std::string_view file_name,
                       const nlohmann::ordered_json& record);

void save_settings(const std::filesystem::path& dir, const Settings& s);                  // "settings.json"
void save_account(const std::filesystem::path& dir, const Account& a);                    // "account.json"
void save_servers(const std::filesystem::path& dir, const std::vector<Server>& servers);  // "servers.json"
void save_sub_info(const std::filesystem::path& dir, const SubInfo& s);                   // "sub.json"
void save_traffic(const std::filesystem::path& dir, std::string_view file_name, const Traffic& t);
// routing.json in the compact form. The caller has created the directory; failures are dropped.
void write_routing_json(const std::filesystem::path& dir, const RoutingRules& rules);
// The size of the text save_servers writes for `servers`.
std::size_t servers_file_size(const std::vector<Server>& servers);

// Reads a whole regular file of at most `max_bytes` bytes, following symbolic links. A FIFO, device,
// socket or directory is refused at once, without waiting for a writer.
Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// Loaders: a file that is missing, not a regular file, unreadable, larger than kMaxStateFileBytes, not
// UTF-8, not exactly one JSON value or refused by its record reader yields the fallback; nothing is
// written back.
Settings load_settings(const std::filesystem::path& dir);            // fallback: Settings::default_value()
Account load_account(const std::filesystem::path& dir);              // fallback: the empty Account
std::vector<Server> load_servers(const std::filesystem::path& dir);  // fallback: empty; placeholders kept
SubInfo load_sub_info(const std::filesystem::path& dir);             // fallback: the empty SubInfo
RoutingRules load_routing(const std::filesystem::path& dir);  // fallback: RoutingRules::default_value()
Traffic load_traffic(const std::filesystem::path& dir);       // fallback: the empty Traffic

}  // namespace rvpn
