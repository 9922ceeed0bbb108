// The service socket: the Unix stream socket that is the only way into the service. It admits root
// and users with a login session (checked on the peer's credentials), serves at most a fixed number
// of clients at once, shared out by the peer's uid, each in a task of its own, and keeps a second
// service instance from serving through a lock file beside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "async/watch.h"
#include "async_budget.h"
#include "request_handler.h"
#include "result.h"
#include "service_protocol.h"

namespace rvpn {

struct ServerOptions {
  std::filesystem::path socket_path{std::string(kServiceSocketPath)};
  std::filesystem::path lock_path = "/run/rorevoru-service.lock";
  // Clients served at once: 255, of which a user other than root holds at most a quarter and all
  // of them together at most three quarters, so that root and the other users always get in.
  BudgetShares connections = BudgetShares::split(255);
  // Wait after a failed creation of the listener (lock held elsewhere, bind or mode failed).
  std::chrono::milliseconds retry_delay{1000};
  // Who may talk to the service; by default root and users with a login session.
  std::function<bool(uid_t)> peer_allowed;
};

// Root, or a user whose login state is "active" or "online" (a session is open).
bool root_or_session_user(uid_t uid);

// The uid of the peer of a connected Unix socket, or the system's error text.
Result<uid_t> peer_uid(int socket_fd);

// A bound, listening socket with the lock that makes it ours; closing it removes the socket file
// and releases the lock.
class Listener {
 public:
  // Takes the lock file (never waits for it), binds under a staging name, opens the mode to every
  // local user (the peer check decides who is served), listens, and renames the socket over the
  // path (a stale file of an earlier run included). Any failure closes what was opened: the socket
  // never serves with other rights than these.
  static Result<Listener> open(const ServerOptions& options);

  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  ~Listener();

  // Gives up the listening descriptor (the caller's acceptor owns it from then on).
  int release_socket();

 private:
  Listener() = default;
  int lock_fd_ = -1;
  int socket_fd_ = -1;
  std::filesystem::path socket_path_;
};

// Runs until `shutdown` holds true: (re)creates the listener, waits for a free slot, accepts, and
// hands every admitted client to `handle_connection` on a strand of `pool`. A client whose uid has
// used up its share of the slots is closed at once, without a word; the loop goes on accepting, so
// a user at its share never keeps root or another user out. Connection tasks still running when it
// returns run on.
boost::asio::awaitable<void> accept_loop(ServerOptions options, std::shared_ptr<const ServiceContext> ctx,
                                         boost::asio::any_io_executor pool, Watch<bool>& shutdown);

}  // namespace rvpn
