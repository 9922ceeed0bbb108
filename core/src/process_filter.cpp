/*
 * Decides which running programs the application picker may offer. next_foreign_process pulls
 * entries one at a time from a ProcessSource and drops those with no path. For the rest it makes
 * the path valid UTF-8, lower-cases a copy with lower_case_utf8 and tests that copy against a
 * platform's ProcessFilterRules. The first entry that no test skips is returned with its path in
 * its own letter case. The two rule builders hold the per-platform lists, written in lower case so
 * that they can match the lowered path.
 */
#include "process_filter.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "text.h"

namespace rvpn {
namespace {

// Marks our own programs (the client and the service), wherever they are installed.
constexpr const char* kOwnMarker = "velto";

bool ends_with_any(const std::string& s, const std::vector<std::string>& tails) {
  for (const auto& t : tails) {
    if (s.ends_with(t)) return true;
  }
  return false;
}

bool starts_with_any(const std::string& s, const std::vector<std::string>& heads) {
  for (const auto& h : heads) {
    if (s.starts_with(h)) return true;
  }
  return false;
}

bool contains_any(const std::string& s, const std::vector<std::string>& parts) {
  for (const auto& p : parts) {
    if (s.find(p) != std::string::npos) return true;
  }
  return false;
}

// One hit in any of the three lists skips the path. For example, on Windows
// "c:\windows\system32\svchost.exe" contains "\windows\", and on Linux "/usr/sbin/sshd" starts
// with "/usr/sbin/".
bool is_skipped(const std::string& lower_path, const ProcessFilterRules& rules) {
  return contains_any(lower_path, rules.skip_if_contains) ||
         starts_with_any(lower_path, rules.skip_if_starts_with) ||
         ends_with_any(lower_path, rules.skip_if_ends_with);
}

}  // namespace

std::string lower_case_utf8(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

ProcessFilterRules windows_process_rules() {
  return {{"\\windows\\", kOwnMarker}, {}, {"sing-box.exe"}};
}

ProcessFilterRules linux_process_rules() {
  return {{kOwnMarker}, {"/usr/sbin/", "/sbin/", "/usr/libexec/", "/usr/lib/systemd/"}, {"sing-box", "sing-box.exe"}};
}

std::optional<ProcessItem> next_foreign_process(ProcessSource& source, const ProcessFilterRules& rules) {
  while (auto entry = source.next()) {
    if (!entry->path) continue;
    // The conversion runs first, so the skip tests and the returned item see the same text; only
    // the copy passed to is_skipped is lower-cased.
    std::string path = to_valid_utf8(*entry->path);
    if (is_skipped(lower_case_utf8(path), rules)) continue;
    return ProcessItem{to_valid_utf8(entry->name), std::move(path)};
  }
  return std::nullopt;
}

}  // namespace rvpn
