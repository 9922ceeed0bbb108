// The fake core's mixed inbound: a real HTTP proxy (CONNECT and absolute-form requests) and SOCKS5
// proxy (no authentication, CONNECT) that connects every target directly and counts the bytes it
// relays. Runs on the one event-loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core_log.h"
#include "core_state.h"
#include "result.h"

namespace rvpn::fake {

class MixedInbound {
 public:
  MixedInbound(boost::asio::io_context& io, CoreState& state, CoreLog& log);

  Result<void> listen(const Endpoint& endpoint);
  void start();

 private:
  using Socket = boost::asio::ip::tcp::socket;

  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> session(Socket client);
  boost::asio::awaitable<void> socks5(Socket& client, std::string& buffer);
  boost::asio::awaitable<void> http(Socket& client, std::string& buffer);
  boost::asio::awaitable<std::optional<Socket>> connect(const std::string& host, std::uint16_t port);
  // Relays both ways until both sides are done; `first` goes to the target before anything else.
  boost::asio::awaitable<void> relay(Socket& client, Socket& target, const std::string& host,
                                     std::uint16_t port, std::string first);
  boost::asio::awaitable<void> pump(Socket& from, Socket& to, std::shared_ptr<ConnRecord> record,
                                    bool upload);

  boost::asio::io_context& io_;
  CoreState& state_;
  CoreLog& log_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace rvpn::fake
