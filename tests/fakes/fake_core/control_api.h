// The fake core's control API: bearer secret, /connections, /proxies/{name} (GET, PUT for the
// selector) and /proxies/{name}/delay, with the scenario's slow, malformed and stopped replies.
// Runs on the one event-loop thread.
#pragma once

#include <list>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core_log.h"
#include "core_state.h"
#include "http_head.h"
#include "result.h"

namespace rvpn::fake {

struct ApiReply {
  int status = 200;
  std::string body;  // JSON text; empty for 204
  int wait_ms = 0;   // wait this long before replying (delay tests)
};

class ControlApi {
 public:
  ControlApi(boost::asio::io_context& io, CoreState& state, CoreLog& log);

  // Binds the configured address; the error text is the log line's message.
  Result<void> listen();
  void start();
  // From now on: `refuse` closes the port and every open connection, `hang` reads requests and never answers.
  void stop_answering(ApiStopMode mode);

 private:
  using Socket = boost::asio::ip::tcp::socket;

  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> session(std::shared_ptr<Socket> socket);
  // Serves one request; false when the connection is to be closed.
  boost::asio::awaitable<bool> serve_one(Socket& socket, std::string& buffer);
  // The reply to one request, before the scenario's slow and malformed replies.
  ApiReply route(const HttpHead& head, const std::string& body);
  ApiReply delay_reply(const std::string& name, std::string_view query);
  ApiReply proxies(const HttpHead& head, std::string_view rest, std::string_view query,
                   const std::string& body);

  boost::asio::io_context& io_;
  CoreState& state_;
  CoreLog& log_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::list<std::weak_ptr<Socket>> sessions_;
  bool hang_ = false;
};

}  // namespace rvpn::fake
