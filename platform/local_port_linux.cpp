#include "local_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace rvpn {
namespace {

// Binds a listening TCP socket to 127.0.0.1:`port` and returns the port it got, closing it again.
std::optional<std::uint16_t> try_listen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // As the proxy core's own listeners do: connections of an earlier run still in TIME_WAIT do not
  // make the port taken. A port that a listener holds stays refused (Linux checks listeners even
  // with SO_REUSEADDR).
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::uint16_t> got;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
      got = ntohs(local.sin_port);
    }
  }
  ::close(fd);
  return got;
}

}  // namespace

std::uint16_t pick_free_port(std::uint16_t preferred) {
  // Port 0 would "succeed" and hand back 0, which nobody can connect to: go straight to step two.
  if (preferred != 0 && try_listen(preferred)) return preferred;
  if (auto any = try_listen(0); any && *any != 0) return *any;
  return preferred;
}

}  // namespace rvpn
