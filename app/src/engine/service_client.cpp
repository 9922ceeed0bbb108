/*
 * Performs one request–reply exchange with the service over a Unix stream socket. service_call
 * opens a non-blocking connection with try_connect, retrying while the backlog is full, checks
 * through SO_PEERCRED that the listener runs as server_uid before writing anything, then wraps the
 * descriptor in an asio socket and races exchange against the time-out. exchange writes the
 * encoded request line, reads one reply line and turns each failure kind into a prefixed error
 * text.
 */
#include "engine/service_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

namespace rvpn {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

std::string service_error(std::string_view cause) {
  return "служба: " + std::string(cause);
}

// The system's message followed by the numeric error code.
std::string os_text(const boost::system::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

enum class Open { connected, busy, absent };

// One non-blocking connect. A Unix stream socket either connects at once or fails; EAGAIN means the
// server's backlog is full, the counterpart of a busy pipe.
Open try_connect(const std::filesystem::path& path, int& fd_out) {
  const std::string& p = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit in sun_path with its terminating zero (108 bytes on Linux), so a 108-byte
  // path counts as absent.
  if (p.empty() || p.size() >= sizeof addr.sun_path) return Open::absent;
  std::memcpy(addr.sun_path, p.data(), p.size());
  // SOCK_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Open::absent;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    fd_out = fd;
    return Open::connected;
  }
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  // Every error but EAGAIN, such as a missing socket file or a refused connection, ends the call
  // with no retry.
  return err == EAGAIN ? Open::busy : Open::absent;
}

// Whether the process that serves the socket runs as `uid` (the kernel's record of the listener).
bool served_by(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failing query or a short credential record counts as a foreign server, as does a uid
  // mismatch.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == uid;
}

asio::awaitable<Result<Response>> exchange(Socket& socket, const Request& request) {
  const std::string line = encode_request(request);
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{service_error(os_text(ec))};
  // Reading stops at kMaxReplyLineBytes (1 MiB), which gives too_long.
  LineRead reply = co_await read_protocol_line(socket, kMaxReplyLineBytes);
  switch (reply.error) {
    case LineError::io:
      co_return Error{service_error(os_text(reply.io))};
    case LineError::too_long:
      co_return Error{
          service_error("reply line longer than " + std::to_string(kMaxReplyLineBytes) + " bytes")};
    case LineError::not_utf8:
      co_return Error{service_error(kNotUtf8Text)};
    case LineError::none:
      break;
  }
  auto response = parse_response(reply.line);
  if (!response) co_return Error{service_error(response.error())};
  co_return response;
}

}  // namespace

asio::awaitable<Result<Response>> service_call(const ServiceEndpoint& endpoint, const Request& request) {
  auto ex = co_await asio::this_coro::executor;
  int fd = -1;
  // Only busy answers count: with 20 retries and 100 ms waits there are at most 21 attempts and
  // about 2 s of waiting.
  for (int retries = 0;;) {
    const Open open = try_connect(endpoint.socket_path, fd);
    if (open == Open::connected) break;
    if (open == Open::absent || retries >= endpoint.busy_retries)
      co_return Error{std::string(kServiceNotRunningText)};
    ++retries;
    if (endpoint.on_busy) endpoint.on_busy();
    asio::steady_timer wait(ex, endpoint.busy_wait);
    co_await wait.async_wait(asio::use_awaitable);
  }
  // Checked before any byte of the request, which carries credentials and the secret, is written.
  if (!served_by(fd, endpoint.server_uid)) {
    ::close(fd);
    co_return Error{std::string(kServiceNotRunningText)};
  }
  // From here the socket owns the descriptor and closes it.
  Socket socket(ex, asio::local::stream_protocol(), fd);

  using namespace asio::experimental::awaitable_operators;
  // Covers the exchange only, not the busy retries before it.
  asio::steady_timer deadline(ex, endpoint.timeout);
  auto exchanging = exchange(socket, request);
  auto expiry = deadline.async_wait(asio::use_awaitable);
  auto either = std::move(exchanging) || std::move(expiry);
  auto outcome = co_await std::move(either);
  boost::system::error_code ignored;
  // Closed on both outcomes before returning; close errors are ignored.
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
  if (outcome.index() == 1) {
    const auto ms = endpoint.timeout.count();
    // 60000 ms reads "60 s", 1500 ms reads "1500 ms".
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    co_return Error{service_error("no reply within " + limit)};
  }
  co_return std::get<0>(std::move(outcome));
}

}  // namespace rvpn
