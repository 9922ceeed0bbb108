// Rule-set files: which tags may name a file, which files exist in the client's `rules` folder, the
// local rule-set definitions of the proxy-core configuration and the base64 payloads sent to the
// service. Plain blocking file-system calls, no locks; callable from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records.h"

namespace rvpn {

// Largest rule-set file sent to the service. A file above it is skipped like an unreadable one: its
// base64 form must fit, with the other sets, in one request line of the service protocol (32 MiB).
inline constexpr std::size_t kMaxRuleSetFileBytes = 8 * 1024 * 1024;

// 1 to 64 bytes, each an ASCII letter, an ASCII digit, '-' or '_'. Every tag passes this check
// before it becomes part of a file name.
bool is_valid_rule_set_tag(std::string_view tag);

// True when some element equals `value` byte for byte.
bool list_contains(const std::vector<std::string>& list, std::string_view value);

// The `rules` folder of a data directory and the file "<tag>.srs" in it.
std::filesystem::path rules_dir(const std::filesystem::path& data_dir);
std::filesystem::path rule_set_file(const std::filesystem::path& data_dir, std::string_view tag);

// Tags of `refs`, in list order and with repeats, that pass the tag check and whose rule-set file
// exists (its metadata can be read, links followed; a folder of that name counts).
std::vector<std::string> available_rule_set_tags(const std::vector<RuleSetRef>& refs,
                                                 const std::filesystem::path& data_dir);

// Path of a tag's rule-set file as the proxy core is to see it: `rule_set_dir` without its trailing
// '\' and '/' characters, one separator ('\' when the folder text holds one anywhere, else '/'), the
// tag and ".srs".
std::string rule_set_path(std::string_view rule_set_dir, std::string_view tag);

// The local rule-set definitions {"type":"local","tag","format":"binary","path"} of the entries of
// `refs`, in list order and with repeats, whose tag passes the check and is among `available_tags`.
std::vector<nlohmann::json> local_rule_set_entry(const std::vector<RuleSetRef>& refs,
                                                 const std::vector<std::string>& available_tags,
                                                 std::string_view rule_set_dir);

struct RuleSetPayload {
  std::string tag;
  std::string base64;  // standard base64 of the whole file
  bool operator==(const RuleSetPayload&) const = default;
};

// One payload per tag, in order, for the service's start request. A tag whose file cannot be read
// (missing, a folder, a read error, or more than kMaxRuleSetFileBytes) is skipped silently.
std::vector<RuleSetPayload> rule_set_payloads(const std::vector<std::string>& tags,
                                              const std::filesystem::path& data_dir);

}  // namespace rvpn
