// Puts a local port into the state a quick restart of the proxy core leaves behind: no listener,
// one connection of the earlier run in TIME_WAIT.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace rvpn::testing {

// True while /proc/net/tcp lists a connection from 127.0.0.1:`port` in TIME_WAIT.
inline bool in_time_wait(std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, laddr, raddr, state;
    if (fields >> slot >> laddr >> raddr >> state && laddr == local && state == "06") return true;
  }
  return false;
}

// Listens on 127.0.0.1:`port` with SO_REUSEADDR (as the core's listeners do), serves one
// connection, closes it from the listening side first and stops listening, so that the port's
// end of that connection goes into TIME_WAIT (about a minute on Linux). False when the port could
// not be listened on or TIME_WAIT was not reached within a few seconds.
inline bool leave_in_time_wait(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) {
    ::close(listener);
    return false;
  }
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const int served = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  if (served >= 0) {
    ::close(served);  // the active close: this end waits in TIME_WAIT once the client closes too
    char byte;
    (void)::read(client, &byte, 1);  // the end of stream: the server's close has arrived
  }
  ::close(client);
  if (served < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!in_time_wait(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace rvpn::testing
