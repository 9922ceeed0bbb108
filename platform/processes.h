// The running programs of this machine, for the application picker.
#pragma once

#include <dirent.h>

#include <optional>
#include <string>

#include "process_filter.h"

namespace rvpn {

// One pass over the process table, in /proc's own order. Each entry's path is the target of
// /proc/<pid>/exe and its name the file name of that path (the Linux form of the process name);
// processes whose executable the caller may not see (other users', kernel threads) and processes
// that ended meanwhile come without a path. Owned by one thread at a time.
class ProcessTable : public ProcessSource {
 public:
  // `proc_root` is the mount point of procfs; an unreadable one gives an empty table.
  explicit ProcessTable(const std::string& proc_root = "/proc");
  ~ProcessTable() override;
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  std::optional<ProcessEntry> next() override;

 private:
  DIR* dir_ = nullptr;
};

// The next running program the user may pick: not one of the system's own programs
// (/usr/sbin, /sbin, /usr/libexec, /usr/lib/systemd), not ours, not the proxy core.
std::optional<ProcessItem> next_foreign_process(ProcessTable& table);

}  // namespace rvpn
