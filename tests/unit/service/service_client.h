// A plain blocking client of the service socket for tests, with a bound on every wait.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rvpn::testing {

class Client {
 public:
  explicit Client(const std::filesystem::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Client(const Client&) = delete;
  ~Client() { close(); }

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the sending direction: the service sees the end of the stream.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Ends both directions, so that a send or read under way on another thread returns.
  void abort() { ::shutdown(fd_, SHUT_RDWR); }
  // Everything up to the end of the stream; none when nothing ends it within `timeout_ms`.
  std::optional<std::string> read_to_end(int timeout_ms = 10000) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return out;  // closed, read or unread data
      if (n < 0) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // One exchange: the request, then the whole answer.
  std::optional<std::string> call(std::string_view request) {
    if (!send(request)) return std::nullopt;
    return read_to_end();
  }

 private:
  int fd_ = -1;
};

}  // namespace rvpn::testing
