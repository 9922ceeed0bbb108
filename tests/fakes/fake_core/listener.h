// Opening the fake core's listening sockets, with the error texts the real core prints.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core_config.h"
#include "result.h"

namespace rvpn::fake {

// Opens, binds and listens `acceptor` on `ep`. `where` is the start-up step that names the
// listener in the failure text ("start service: ...: listen tcp host:port").
Result<void> open_listener(boost::asio::ip::tcp::acceptor& acceptor, const Endpoint& ep,
                           const std::string& where);

}  // namespace rvpn::fake
