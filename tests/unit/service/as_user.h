// A client of the service as another user, for tests and benchmarks that run as root: a child process
// that takes the uid (and its group), runs a piece of work and reports one value, then keeps what it
// opened (connections) until it is released.
#pragma once

#include <grp.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace rvpn::testing {

// T is the reported value, a trivially copyable type. `work` runs in the forked child: it must use no
// more than system calls and what was built before the fork.
template <typename T>
class AsUser {
 public:
  // The value a child reports when it could not take the uid.
  static constexpr T kNotThatUser = T(-2);
  // The value result() gives when nothing comes.
  static constexpr T kNoReport = T(-1);

  AsUser(uid_t uid, const std::function<T()>& work) {
    if (::pipe(report_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report_[0]);
      ::close(release_[1]);
      T result = kNotThatUser;
      if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0)
        result = work();
      (void)!::write(report_[1], &result, sizeof result);
      char c;
      (void)!::read(release_[0], &c, 1);  // until released
      ::_exit(0);
    }
    ::close(report_[1]);
    ::close(release_[0]);
    report_[1] = release_[0] = -1;
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  ~AsUser() {
    release();
    if (report_[0] >= 0) ::close(report_[0]);
  }

  // The child's value, or kNoReport when none comes within two minutes (a loaded machine's bound).
  T result() {
    T r = kNoReport;
    pollfd p{report_[0], POLLIN, 0};
    if (::poll(&p, 1, 120000) != 1 || ::read(report_[0], &r, sizeof r) != sizeof r) r = kNoReport;
    return r;
  }
  // Lets the child end, closing what it opened, and reaps it.
  void release() {
    if (release_[1] >= 0) ::close(release_[1]);
    release_[1] = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int report_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

}  // namespace rvpn::testing
