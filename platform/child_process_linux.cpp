#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

extern char** environ;

namespace rvpn {

namespace {

namespace asio = boost::asio;

std::string os_error_text(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);  // the GNU form returns the message
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

// posix_spawn's attribute objects, set up for a quiet child that inherits only 0, 1 and 2.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or an errno value.
  int prepare() {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int err = posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!err) err = posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
    // Descriptors opened without O_CLOEXEC (by any thread, at any time) stay with us.
    if (!err) err = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    // The service blocks or ignores signals for its own handling; the child starts clean.
    if (!err) err = posix_spawnattr_setsigmask(&attr_, &none);
    if (!err) err = posix_spawnattr_setsigdefault(&attr_, &all);
    if (!err) err = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return err;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Direct system calls: Debian 12's <sys/pidfd.h> declares these without C linkage for C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}
int send_pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    st.signal = info.si_status;
  }
  return st;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') return make_error("путь программы не абсолютный");
  if (program.find('\0') != std::string::npos) return make_error("путь с нулевым байтом");
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return make_error("аргумент с нулевым байтом");
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int err = setup.prepare()) return make_error(os_error_text(err));
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the path is used as given, never searched in PATH. It reports
  // exec failures (ENOENT, EACCES, ...) itself and has reaped such a child already.
  if (int err = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ)) {
    return make_error(os_error_text(err));
  }
  // The child is ours and not reaped, so its pid cannot be reused before pidfd_open.
  int fd = open_pidfd(pid);
  if (fd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return make_error(os_error_text(err));
  }
  return ChildProcess(pid, fd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) kill_and_reap();
    pid_ = other.pid_;
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) kill_and_reap();
}

void ChildProcess::close_handle() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

ProcessState ChildProcess::state() const {
  if (status_) return ProcessState::exited;
  if (pidfd_ < 0) return ProcessState::unknown;
  siginfo_t info{};
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT) !=
      0) {
    return ProcessState::unknown;
  }
  return info.si_pid == 0 ? ProcessState::running : ProcessState::exited;
}

void ChildProcess::kill() {
  if (pidfd_ < 0 || status_) return;
  // ESRCH (already ended) needs no handling.
  send_pidfd_signal(pidfd_, SIGKILL);
}

ExitStatus ChildProcess::reap() {
  if (status_) return *status_;
  ExitStatus st;
  if (pidfd_ >= 0) {
    siginfo_t info{};
    int rc;
    do {
      rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    // Failure (ECHILD: reaped behind our back) leaves the status unknown: code -1, no signal.
    if (rc == 0) st = status_from(info);
  }
  status_ = st;
  close_handle();
  return st;
}

ExitStatus ChildProcess::kill_and_reap() {
  kill();
  return reap();
}

asio::awaitable<ExitStatus> ChildProcess::wait() {
  if (status_) co_return *status_;
  if (state() == ProcessState::running) {
    // A pidfd of its own: the reactor switches its descriptor to non-blocking mode, which must not
    // reach pidfd_ (reap blocks on it).
    int fd = open_pidfd(pid_);
    if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "pidfd_open");
    asio::posix::stream_descriptor exit_event(co_await asio::this_coro::executor, fd);
    auto token = asio::as_tuple(asio::use_awaitable);
    while (state() == ProcessState::running) {
      auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          [this, &exit_event](auto handler) {
            exit_event.async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
            // An exit between registering the descriptor and queueing the wait may have been
            // reported to nobody; look once more now that the wait is queued.
            if (state() != ProcessState::running) exit_event.cancel();
          },
          token);
      if (ec == asio::error::operation_aborted && state() == ProcessState::running) {
        throw boost::system::system_error(ec);  // the waiting task was cancelled
      }
    }
  }
  co_return reap();
}

}  // namespace rvpn
