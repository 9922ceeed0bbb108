// Test servers that stand in for the core's control API bind the client's chosen port, which an
// earlier test may have left in TIME_WAIT. The client's port check allows such a port (as the core
// does when it listens), so the stand-ins must allow it too.
#pragma once

#include <sys/socket.h>

#include <httplib.h>

namespace rvpn::testing {

inline void allow_port_in_time_wait(httplib::Server& server) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

}  // namespace rvpn::testing
