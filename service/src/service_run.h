// The service's run loop: core supervisor and socket server until the shutdown signal, then the core
// is ended. Both the foreground (`console`) and the systemd service mode run it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/watch.h"
#include "core_proc.h"
#include "service_paths.h"
#include "socket_server.h"

namespace rvpn {

struct ServiceOptions {
  ServicePaths paths;
  CoreTiming timing;
  ServerOptions server;
  std::chrono::milliseconds read_timeout{30000};
  // Bytes of request lines in flight, shared out by peer uid like the connection slots.
  BudgetShares line_budget = BudgetShares::split(256u << 20);
};

// Runs until `shutdown` holds true, then ends the core and returns. Connection tasks run on strands
// of `pool`; one still running at the return runs on until its runtime stops.
boost::asio::awaitable<void> serve(ServiceOptions options, boost::asio::any_io_executor pool,
                                   Watch<bool>& shutdown);

// The records every connection of a run shares, built from the options.
std::shared_ptr<ServiceContext> make_service_context(const ServiceOptions& options);

// `serve` on records built beforehand with `make_service_context` (whose budget one can then watch).
boost::asio::awaitable<void> serve(ServiceOptions options, std::shared_ptr<ServiceContext> ctx,
                                   boost::asio::any_io_executor pool, Watch<bool>& shutdown);

}  // namespace rvpn
