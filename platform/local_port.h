// Choosing a local TCP port on 127.0.0.1 for the proxy core's listeners.
#pragma once

#include <cstdint>

namespace rvpn {

// `preferred` when a listener can bind it on 127.0.0.1 right now, else a port the system hands
// out, else `preferred` again. Every socket is closed before returning, so the port is only known
// to have been free a moment ago; the proxy core finds out for sure when it binds. A port held by
// any listener counts as taken; one left only with connections in TIME_WAIT (a quick restart) counts
// as free, as it is for the core's listeners. Never fails; blocks only for a few system calls.
std::uint16_t pick_free_port(std::uint16_t preferred);

}  // namespace rvpn
