#include "processes.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace rvpn {
namespace {

bool is_pid_name(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// /proc/<pid>/comm without its line feed; empty when it cannot be read. The kernel keeps at
// most 15 bytes of the name, so a small buffer is enough.
std::string read_comm(int proc_fd, const std::string& pid) {
  const int fd = ::openat(proc_fd, (pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  ssize_t got;
  do {
    got = ::read(fd, buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return {};
  std::string name(buf, static_cast<std::size_t>(got));
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

// Target of /proc/<pid>/exe; none when it cannot be read or does not fit a path buffer.
std::optional<std::string> read_exe(int proc_fd, const std::string& pid) {
  char buf[PATH_MAX];
  const ssize_t got = ::readlinkat(proc_fd, (pid + "/exe").c_str(), buf, sizeof buf);
  if (got <= 0 || static_cast<std::size_t>(got) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(got));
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
    return ProcessEntry{read_comm(proc_fd, pid), read_exe(proc_fd, pid)};
  }
  return std::nullopt;
}

std::optional<ProcessItem> next_foreign_process(ProcessTable& table) {
  static const ProcessFilterRules rules = linux_process_rules();
  return next_foreign_process(static_cast<ProcessSource&>(table), rules);
}

}  // namespace rvpn
