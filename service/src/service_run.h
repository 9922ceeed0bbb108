// The service's run loop: core supervisor and socket server until the shutdown signal, then the core
// is ended. Both the foreground (`console`) and the systemd service mode run it.
#pragma once

#include <chrono>
#include <cstddef>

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
  std::size_t line_budget = 256u << 20;
};

// Runs until `shutdown` holds true, then ends the core and returns. Connection tasks run on strands
// of `pool`; one still running at the return runs on until its runtime stops.
boost::asio::awaitable<void> serve(ServiceOptions options, boost::asio::any_io_executor pool,
                                   Watch<bool>& shutdown);

}  // namespace rvpn
