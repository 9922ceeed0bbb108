#include "local_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace rvpn {
namespace {

// A listener on 127.0.0.1 held for the life of the object; port 0 lets the system choose.
class Listener {
 public:
  explicit Listener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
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
  return Listener(0).port();
}

TEST(PickFreePort, FreePreferredPortComesBack) {
  const auto port = port_free_a_moment_ago();
  ASSERT_NE(port, 0);
  EXPECT_EQ(pick_free_port(port), port);
}

TEST(PickFreePort, TakenPortGivesAnotherFreeOne) {
  Listener held(0);
  ASSERT_TRUE(held.bound());
  const auto got = pick_free_port(held.port());
  EXPECT_NE(got, held.port());
  EXPECT_NE(got, 0);
  EXPECT_TRUE(Listener(got).bound()) << "the port handed out must be bindable";
}

TEST(PickFreePort, PortZeroIsNeverTheAnswer) {
  EXPECT_NE(pick_free_port(0), 0);
}

}  // namespace
}  // namespace rvpn
