// A child process started without a console of its own (the proxy core): by absolute path only,
// its output discarded, its input inherited. The Linux form holds a pidfd, so the process can be
// awaited without reaping it, signalled without a PID-reuse race and reaped exactly once.
//
// Not thread-safe: one owner at a time (the state that holds it keeps it behind a lock). Dropping a
// handle whose process still runs kills the process and reaps it, so no zombie is left behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "result.h"

namespace rvpn {

struct ExitStatus {
  int code = -1;   // exit code when the process ended by itself; -1 otherwise
  int signal = 0;  // the signal that ended it; 0 when it ended by itself
  bool exited() const { return signal == 0 && code >= 0; }
};

enum class ProcessState { running, exited, unknown };

class ChildProcess {
 public:
  // Starts `program` (an absolute path; never looked up in PATH) with `args` after argv[0], which
  // is the program path. Standard output and error go to /dev/null, standard input, the working
  // folder and the environment are this process's own; the child inherits no other descriptor
  // and starts with default signal dispositions and an empty signal mask. A failure is the
  // system's message with " (os error N)".
  static Result<ChildProcess> start(const std::string& program, const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Whether the process still runs; `unknown` when the query itself failed. Never reaps.
  ProcessState state() const;
  bool running() const { return state() == ProcessState::running; }
  // SIGKILL through the pidfd; nothing once the process has ended or been reaped.
  void kill();
  // Blocks until the process ends, then reaps it. After the first call the status is kept.
  ExitStatus reap();
  // Waits for the end without blocking the thread (the pidfd through the reactor of the awaiting
  // coroutine's executor), then reaps. Cancellable; the handle must stay in place meanwhile.
  boost::asio::awaitable<ExitStatus> wait();
  // kill, then reap.
  ExitStatus kill_and_reap();
  // The status once reaped.
  std::optional<ExitStatus> exit_status() const { return status_; }

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void close_handle();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // open until reaped
  std::optional<ExitStatus> status_;
};

}  // namespace rvpn
