/*
 * Opens, binds and listens a TCP acceptor, turning the first failing step into an error text
 * prefixed by `where`.
 */
#include "listener.h"

namespace rvpn::fake {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<void> open_listener(tcp::acceptor& acceptor, const Endpoint& ep, const std::string& where) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(ep.host, ec), ep.port);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  // Reuse lets a restarted process bind a port still held in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec == asio::error::address_in_use) return make_error(where + ": bind: address already in use");
  if (ec) return make_error(where + ": " + ec.message());
  return {};
}

}  // namespace rvpn::fake
