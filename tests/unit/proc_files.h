// The process table for tests, read with plain system calls. A process may end while it is being
// read: its files then fail with ESRCH, which std::ifstream reports by throwing from the middle of
// a read. These helpers never throw; a process that vanished reads as gone.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace rvpn::testing {

// What could be read of a file under /proc; empty when it cannot be opened.
inline std::string read_proc_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The ids of every process listed in /proc now.
inline std::vector<pid_t> process_ids() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

// Whether process `pid` is gone or a zombie (ended, not yet reaped by anybody).
inline bool process_gone(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return true;
  return close + 2 < text.size() && text[close + 2] == 'Z';
}

// Children of this process that have not ended yet. A child in the middle of its exit has already
// lost its command line and executable link, but /proc/<pid>/stat shows it until it is a zombie.
inline std::vector<pid_t> live_children() {
  std::vector<pid_t> out;
  const std::string me = std::to_string(::getpid());
  for (const pid_t pid : process_ids()) {
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    // After the name: " <state> <parent> ".
    if (close == std::string::npos || close + 4 >= text.size() || text[close + 2] == 'Z') continue;
    const std::size_t parent = close + 4;
    const std::size_t end = text.find(' ', parent);
    if (end != std::string::npos && text.compare(parent, end - parent, me) == 0) out.push_back(pid);
  }
  return out;
}

// Live processes, zombies left out, whose command line names `config` (the cores started on it).
inline std::vector<pid_t> cores_using(const std::filesystem::path& config) {
  std::vector<pid_t> out;
  for (const pid_t pid : process_ids()) {
    const std::string cmd = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.find(config.string()) != std::string::npos && !process_gone(pid)) out.push_back(pid);
  }
  return out;
}

// Live processes, zombies left out, running the program at `path`.
inline int processes_running(const std::filesystem::path& path) {
  int n = 0;
  for (const pid_t pid : process_ids()) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == path && !process_gone(pid)) ++n;
  }
  return n;
}

}  // namespace rvpn::testing
