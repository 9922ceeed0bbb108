// The quit sequence: the one orderly way out of the client.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "commands.h"

namespace rvpn::shell {

// Closes the open visit, disconnects, flushes the usage report, saves the traffic counters and asks the shell
// to exit with code 0. Never fails: each step's own failure is dropped and the next step runs.
boost::asio::awaitable<void> quit_sequence(std::shared_ptr<CommandEnv> env);

// Starts quit_sequence as a detached task and returns at once; callable from any thread.
void spawn_quit(const std::shared_ptr<CommandEnv>& env);

}  // namespace rvpn::shell
