// A stand-in for the service socket: a Unix stream socket in a test folder whose connections a test
// script answers, one thread per served connection.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rvpn::testing {

class ScriptedService {
 public:
  // `script` gets the request line (newline included, or all bytes up to the end) and returns the
  // bytes to answer; the connection is closed after them.
  using Script = std::function<std::string(const std::string& request)>;

  ScriptedService(std::string path, Script script, int backlog = 16)
      : path_(std::move(path)), script_(std::move(script)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, backlog) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
  }
  ~ScriptedService() {
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // Serves `n` connections, each on a thread of its own.
  void serve(int n = 1) {
    threads_.emplace_back([this, n] {
      for (int i = 0; i < n; ++i) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char ch;
        while (::read(c, &ch, 1) == 1) {
          request += ch;
          if (ch == '\n') break;
        }
        {
          std::lock_guard lock(mu_);
          requests_.push_back(request);
        }
        const std::string reply = script_(request);
        std::size_t off = 0;
        while (off < reply.size()) {
          const ssize_t w = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<std::size_t>(w);
        }
        ::close(c);
      }
    });
  }
  // Takes one waiting connection off the queue and closes it unanswered.
  void drop_one() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Script script_;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
};

// A client connection that fills a backlog without ever being served.
inline int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace rvpn::testing
