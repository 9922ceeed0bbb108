#include "processes.h"

#include <limits.h>
#include <unistd.h>

#include <string_view>

namespace rvpn {
namespace {

bool is_pid_name(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Target of /proc/<pid>/exe; none when it cannot be read or does not fit a path buffer.
std::optional<std::string> read_exe(int proc_fd, const std::string& pid) {
  char buf[PATH_MAX];
  const ssize_t got = ::readlinkat(proc_fd, (pid + "/exe").c_str(), buf, sizeof buf);
  if (got <= 0 || static_cast<std::size_t>(got) >= sizeof buf) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(got));
  // A program whose file was replaced or removed while it runs (a package upgrade) still runs under
  // its old name; the kernel marks its link with this suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// The program's name: the file name of its executable, as the core matches it. /proc/<pid>/comm is
// no substitute: the kernel cuts it to 15 bytes and a program may rename itself.
std::string file_name_of(const std::optional<std::string>& path) {
  if (!path) return {};
  const std::size_t slash = path->find_last_of('/');
  return slash == std::string::npos ? *path : path->substr(slash + 1);
}

}  // namespace

ProcessTable::ProcessTable(const std::string& proc_root) : dir_(::opendir(proc_root.c_str())) {}

ProcessTable::~ProcessTable() {
  if (dir_) ::closedir(dir_);
}

std::optional<ProcessEntry> ProcessTable::next() {
  if (!dir_) return std::nullopt;
  while (const dirent* e = ::readdir(dir_)) {
    if (!is_pid_name(e->d_name)) continue;
    const std::string pid = e->d_name;
    const int proc_fd = ::dirfd(dir_);
    std::optional<std::string> exe = read_exe(proc_fd, pid);
    std::string name = file_name_of(exe);
    return ProcessEntry{std::move(name), std::move(exe)};
  }
  return std::nullopt;
}

std::optional<ProcessItem> next_foreign_process(ProcessTable& table) {
  static const ProcessFilterRules rules = linux_process_rules();
  return next_foreign_process(static_cast<ProcessSource&>(table), rules);
}

}  // namespace rvpn
