// One exchange of the service protocol on a connected client socket: read one request line, carry
// the request out on the core, write one reply line, close. The only place where requests meet the
// core.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "async_budget.h"
#include "core_proc.h"
#include "service_paths.h"
#include "service_protocol.h"

namespace rvpn {

// What every connection task shares for the life of one service run.
struct ServiceContext {
  std::shared_ptr<const ServicePaths> paths;
  SharedCoreState core;
  CoreTiming timing;
  // Bytes of request lines being read, parsed and written to files, across all connections, shared
  // out by peer uid: 255 clients with 32 MiB lines each would otherwise make the service hold about
  // 8 GiB, and one user could take all of it. Lines up to 64 KiB are outside it.
  std::shared_ptr<SharedBudget> line_budget;
  // A request line must arrive within this time of reading, waits for line budget included, else the
  // connection is closed without a reply.
  std::chrono::milliseconds read_timeout{30000};
};

// The reply to a line that is not a valid request.
Response parse_failure_reply(const std::string& reader_error);

// Carries out one parsed request and gives its reply; Stop, Status and Log always succeed.
// `request_done`, when given, is called once the request's texts are freed: for a start once its
// files are written, before the launch and the start check; for the others at once.
boost::asio::awaitable<Response> carry_out(Request request, const ServiceContext& ctx,
                                           std::function<void()> request_done = {});

// The whole exchange on `socket`, which it owns and closes, with a peer of uid `peer`, whose share of
// the line budget its line takes. A read error, a line that is not UTF-8, a line over the limit and
// a line that does not arrive in time close the connection without a reply. Runs on the socket's
// executor, which must be a strand (or a single-threaded context).
boost::asio::awaitable<void> handle_connection(boost::asio::local::stream_protocol::socket socket,
                                               std::shared_ptr<const ServiceContext> ctx, uid_t peer);

}  // namespace rvpn
