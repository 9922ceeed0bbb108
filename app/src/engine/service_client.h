// The client's side of the service socket: one request line out, one reply line back, one
// connection per call.
//
// Linux form of the service's named pipe: a Unix stream socket. Before anything is written the
// client checks that the process serving the socket runs as the expected user (root), since the
// request carries server credentials and the control-API secret; any other server counts as a
// service that is not running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "result.h"
#include "service_protocol.h"

namespace rvpn {

inline constexpr std::string_view kServiceNotRunningText =
    "Служба RorevORU не запущена. Переустановите приложение или выберите режим «Прокси».";
// Largest reply line read; a longer one is a transport failure.
inline constexpr std::size_t kMaxReplyLineBytes = 1u << 20;

struct ServiceEndpoint {
  std::filesystem::path socket_path{kServiceSocketPath};
  uid_t server_uid = 0;  // the serving process must run as this user
  // A socket whose backlog is full ("busy") is tried again this often, at most this many times.
  std::chrono::milliseconds busy_wait{100};
  int busy_retries = 20;
  // The whole exchange, a core start on the service's side included; a wedged service would
  // otherwise hold the caller (and with it the connection lock) for ever.
  std::chrono::milliseconds timeout{60000};
  // Called at every busy answer before the wait (tests observe the retries).
  std::function<void()> on_busy;
};

// One exchange. Failures: kServiceNotRunningText when the socket cannot be opened (after the busy
// retries) or its server is not the expected user; "служба: {cause}" for write, read and decoding
// failures, an oversized reply and the time-out.
boost::asio::awaitable<Result<Response>> service_call(const ServiceEndpoint& endpoint,
                                                      const Request& request);

}  // namespace rvpn
