// The filter behind the application picker: walks a table of running processes and yields the
// next program the user may pick, skipping the system's own programs, ours and the proxy core.
//
// The table itself is platform code (a /proc walk on Linux, a process snapshot on Windows); the
// filter only sees it through `ProcessSource`, and each platform passes its own rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rvpn {

// One entry of the process table as the system reports it: raw bytes, not yet checked as UTF-8.
struct ProcessEntry {
  std::string name;
  std::optional<std::string> path;  // executable path; none when the system does not tell it
};

// A single pass over a process table, in the table's own order. Not shared between threads.
class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  // The next entry, or none when the table is exhausted.
  virtual std::optional<ProcessEntry> next() = 0;
};

// A program that passed the filter: both texts valid UTF-8, the path in its own letter case.
struct ProcessItem {
  std::string name;
  std::string path;
  bool operator==(const ProcessItem&) const = default;
};

// What to skip. Every test runs on the fully lower-cased path; the texts here are lower case.
struct ProcessFilterRules {
  std::vector<std::string> skip_if_contains;     // system folders at any depth, our own programs
  std::vector<std::string> skip_if_starts_with;  // system folders that sit at a fixed place
  std::vector<std::string> skip_if_ends_with;    // the proxy core's executable
};

// Windows: anything in a folder named windows, our programs, every copy of the core.
ProcessFilterRules windows_process_rules();
// Linux: the system's program folders, our programs, and, as on Windows, every path that ends in
// the core's name ("sing-box", or "sing-box.exe" for a copy carried over).
ProcessFilterRules linux_process_rules();

// Takes entries from `source` until one passes `rules` and returns it; none when the table is
// exhausted. Entries without a path are skipped; invalid UTF-8 becomes U+FFFD.
std::optional<ProcessItem> next_foreign_process(ProcessSource& source, const ProcessFilterRules& rules);

// Full Unicode lower-casing (root locale) of UTF-8 text.
std::string lower_case_utf8(const std::string& text);

}  // namespace rvpn
