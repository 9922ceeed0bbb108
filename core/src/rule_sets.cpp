/*
 * Keeps rule-set tags safe to use as file names, finds which rule-set files exist in the data
 * directory's `rules` folder, and turns them into the proxy core's local rule-set entries or
 * base64 payloads. available_rule_set_tags produces the list that local_rule_set_entry and
 * rule_set_payloads take, and each of them checks the tag again before building a path. Tags are
 * kept in list order and repeats are kept.
 */
#include "rule_sets.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "text.h"

namespace rvpn {
namespace {

// Only ASCII letters, digits, '-' and '_' qualify. '.', '/' and '\' are excluded, so a tag cannot
// climb out of the rules folder or add its own extension.
bool is_tag_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload does not throw; a metadata error counts as "does not exist".
  return std::filesystem::exists(p, ec) && !ec;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole file, or none when it cannot be read or is larger than `cap` bytes. Reads at most
// cap + 1 bytes, so a huge file costs no more than that.
std::optional<std::string> read_file_capped(const std::filesystem::path& p, std::size_t cap) {
  // unique_ptr calls FileCloser only for a non-null pointer, so a failed fopen is never passed to
  // fclose.
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(p.c_str(), "rb"));
  if (!f) return std::nullopt;
  std::string data;
  char buf[64 * 1024];
  // Example with cap 8 MiB: a file of exactly 8 MiB fills 128 chunks and leaves size == cap, so
  // one more read returns 0 and the file is accepted. With one byte more, that read returns 1,
  // size becomes cap + 1 and the file is refused.
  while (data.size() <= cap) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.append(buf, n);
    if (n < sizeof buf) break;
  }
  // A short read ends the loop on end-of-file and on an error alike; ferror tells the two apart.
  if (std::ferror(f.get()) || data.size() > cap) return std::nullopt;
  return data;
}

}  // namespace

bool is_valid_rule_set_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 64) return false;
  return std::all_of(tag.begin(), tag.end(), is_tag_char);
}

bool list_contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::filesystem::path rules_dir(const std::filesystem::path& data_dir) {
  return data_dir / "rules";
}

std::filesystem::path rule_set_file(const std::filesystem::path& data_dir, std::string_view tag) {
  return rules_dir(data_dir) / (std::string(tag) + ".srs");
}

std::vector<std::string> available_rule_set_tags(const std::vector<RuleSetRef>& refs,
                                                 const std::filesystem::path& data_dir) {
  std::vector<std::string> tags;
  for (const RuleSetRef& ref : refs) {
    // The tag is checked before it is used to build a path, so an invalid tag never reaches the
    // file system.
    if (is_valid_rule_set_tag(ref.tag) && path_exists(rule_set_file(data_dir, ref.tag))) {
      tags.push_back(ref.tag);
    }
  }
  return tags;
}

std::string rule_set_path(std::string_view rule_set_dir, std::string_view tag) {
  const char sep = rule_set_dir.find('\\') != std::string_view::npos ? '\\' : '/';
  const std::size_t keep = rule_set_dir.find_last_not_of("\\/");
  // Example: "C:\data\rules\\" keeps "C:\data\rules", and with a backslash found the result is
  // "C:\data\rules\geoip-ru.srs". A folder text made only of separators, such as "/", is reduced
  // to empty, giving "/geoip-ru.srs".
  std::string path(rule_set_dir.substr(0, keep == std::string_view::npos ? 0 : keep + 1));
  path += sep;
  path += tag;
  path += ".srs";
  return path;
}

std::vector<nlohmann::json> local_rule_set_entry(const std::vector<RuleSetRef>& refs,
                                                 const std::vector<std::string>& available_tags,
                                                 std::string_view rule_set_dir) {
  std::vector<nlohmann::json> entries;
  for (const RuleSetRef& ref : refs) {
    if (!is_valid_rule_set_tag(ref.tag) || !list_contains(available_tags, ref.tag)) continue;
    nlohmann::json entry = nlohmann::json::object();
    entry["type"] = "local";
    entry["tag"] = ref.tag;  // ASCII: passed the tag check
    entry["format"] = "binary";
    // The folder text may hold arbitrary bytes; nlohmann::json's dump rejects invalid UTF-8 by
    // default, so the path is made valid first.
    entry["path"] = to_valid_utf8(rule_set_path(rule_set_dir, ref.tag));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<RuleSetPayload> rule_set_payloads(const std::vector<std::string>& tags,
                                              const std::filesystem::path& data_dir) {
  std::vector<RuleSetPayload> payloads;
  for (const std::string& tag : tags) {
    // The tags normally come from available_rule_set_tags; the check keeps any other caller's tag
    // from naming a file outside the rules folder.
    if (!is_valid_rule_set_tag(tag)) continue;
    std::optional<std::string> data = read_file_capped(rule_set_file(data_dir, tag), kMaxRuleSetFileBytes);
    // An unreadable or oversized file yields none and is skipped here, with no error reported.
    if (data) payloads.push_back({tag, base64_encode(*data)});
  }
  return payloads;
}

}  // namespace rvpn
