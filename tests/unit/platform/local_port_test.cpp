/*
 * Checks pick_free_port on the loopback address. A free preferred port comes back, a held one is
 * swapped for another bindable port, a port left in TIME_WAIT is still returned, and 0 is never
 * the answer. Listener holds a bound, listening socket for its lifetime, with SO_REUSEADDR on or
 * off, and reports the port the system gave it.
 */
#include "local_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "time_wait.h"

namespace rvpn {
namespace {

// A listener on 127.0.0.1 held for the life of the object; port 0 lets the system choose.
class Listener {
 public:
  explicit Listener(std::uint16_t port, bool reuse_address = false)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = reuse_address ? 1 : 0;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listener counts as bound only when both bind and listen succeed. A failed socket call
    // leaves fd_ at -1, so bind fails too.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    // getsockname reads back the port the system chose when 0 was asked for. Otherwise port_ stays
    // 0.
    if (bound_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

std::uint16_t port_free_a_moment_ago() {
  // The temporary listener closes at the end of the statement, so the port is only likely to be
  // free afterwards.
  return Listener(0).port();
}

TEST(PickFreePort, FreePreferredPortComesBack) {
  const auto port = port_free_a_moment_ago();
  ASSERT_NE(port, 0);
  EXPECT_EQ(pick_free_port(port), port);
}

TEST(PickFreePort, TakenPortGivesAnotherFreeOne) {
  // Held by a plain listener, or by one that allows address reuse as the proxy core's do.
  for (bool reuse : {false, true}) {
    Listener held(0, reuse);
    ASSERT_TRUE(held.bound());
    const auto got = pick_free_port(held.port());
    EXPECT_NE(got, held.port()) << "reuse " << reuse;
    EXPECT_NE(got, 0);
    EXPECT_TRUE(Listener(got).bound()) << "the port handed out must be bindable";
  }
}

TEST(PickFreePort, PortLeftInTimeWaitComesBack) {
  const auto port = port_free_a_moment_ago();
  ASSERT_TRUE(testing::leave_in_time_wait(port));
  // Without SO_REUSEADDR a bind fails during TIME_WAIT, while one with it succeeds.
  ASSERT_FALSE(Listener(port).bound()) << "a plain bind must be refused while the port is in TIME_WAIT";
  EXPECT_EQ(pick_free_port(port), port);
  EXPECT_TRUE(Listener(port, true).bound()) << "a listener like the core's takes the port";
}

TEST(PickFreePort, PortZeroIsNeverTheAnswer) {
  EXPECT_NE(pick_free_port(0), 0);
}

}  // namespace
}  // namespace rvpn
