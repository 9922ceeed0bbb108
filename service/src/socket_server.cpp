#include "socket_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "data_files.h"

namespace rvpn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Protocol = asio::local::stream_protocol;

bool root_or_session_user(uid_t uid) {
  if (uid == 0) return true;
  char* state = nullptr;
  if (sd_uid_get_state(uid, &state) < 0 || !state) return false;
  std::string_view s = state;
  bool ok = s == "active" || s == "online";
  std::free(state);
  return ok;
}

Result<uid_t> peer_uid(int socket_fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return make_error(os_error_text(errno));
  return cred.uid;
}

Listener::Listener(Listener&& o) noexcept
    : lock_fd_(std::exchange(o.lock_fd_, -1)),
      socket_fd_(std::exchange(o.socket_fd_, -1)),
      socket_path_(std::move(o.socket_path_)) {
  o.socket_path_.clear();
}

Listener::~Listener() {
  if (socket_fd_ >= 0) ::close(socket_fd_);
  // The file is ours while the lock is held; remove it before another instance may take over.
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

int Listener::release_socket() {
  return std::exchange(socket_fd_, -1);
}

Result<Listener> Listener::open(const ServerOptions& options) {
  Listener l;
  l.lock_fd_ = ::open(options.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (l.lock_fd_ < 0) return make_error("lock file: " + os_error_text(errno));
  if (::flock(l.lock_fd_, LOCK_EX | LOCK_NB) != 0) return make_error("lock file: " + os_error_text(errno));
  // Bound and made listening under a temporary name, then renamed into place: a client never finds
  // the socket before it accepts, nor with other rights than these.
  const std::string& path = options.socket_path.native();
  const std::string staging = path + ".new";
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (staging.size() >= sizeof addr.sun_path) return make_error("socket path too long");
  std::memcpy(addr.sun_path, staging.c_str(), staging.size() + 1);
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) return make_error(os_error_text(errno));
  l.socket_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.socket_fd_ < 0) return make_error(os_error_text(errno));
  if (::bind(l.socket_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return make_error(os_error_text(errno));
  l.socket_path_ = staging;
  // Every local user may connect; the peer check on each connection decides who is served.
  if (::chmod(staging.c_str(), 0666) != 0) return make_error(os_error_text(errno));
  if (::listen(l.socket_fd_, SOMAXCONN) != 0) return make_error(os_error_text(errno));
  if (::rename(staging.c_str(), path.c_str()) != 0) return make_error(os_error_text(errno));
  l.socket_path_ = options.socket_path;
  return l;
}

namespace {

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The connection slots: every open connection holds one unit of `open`, which bounds the accept
// loop, and one of its uid's share.
struct Slots {
  explicit Slots(BudgetShares split) : open(split.total), shares(split, 1) {}
  AsyncBudget open;
  SharedBudget shares;
};

asio::awaitable<void> serve_client(Protocol::socket socket, uid_t uid, SharedBudget::Hold slot,
                                   std::shared_ptr<const ServiceContext> ctx, std::shared_ptr<Slots> slots,
                                   std::function<bool(uid_t)> allowed) {
  struct SlotReturn {
    std::shared_ptr<Slots> slots;
    ~SlotReturn() { slots->open.release(1); }
  } open{slots};
  SharedBudget::Hold share = std::move(slot);
  if (!allowed(uid)) co_return;  // closed without a word
  co_await handle_connection(std::move(socket), std::move(ctx), uid);
}

// Serves on one listener until shutdown.
asio::awaitable<void> serve_listener(Protocol::acceptor& acceptor, const ServerOptions& options,
                                     const std::shared_ptr<const ServiceContext>& ctx,
                                     const std::shared_ptr<Slots>& slots, asio::any_io_executor pool,
                                     Watch<bool>& shutdown) {
  auto rx = shutdown.subscribe();
  for (;;) {
    if (shutdown.get()) co_return;
    // Users other than root hold at most their part of the slots: only root's own connections
    // make this wait.
    auto acquiring = slots->open.acquire(1) || rx.changed();
    auto slot = co_await std::move(acquiring);
    if (slot.index() != 0) continue;  // the signal changed: looked at again above
    if (shutdown.get()) {
      slots->open.release(1);
      co_return;
    }
    auto strand = asio::make_strand(pool);
    boost::system::error_code ec;
    auto accepting =
        acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec)) || rx.changed();
    auto accepted = co_await std::move(accepting);
    if (accepted.index() != 0 || ec) {
      slots->open.release(1);
      // A failed accept (a client gone at once, descriptors exhausted) is retried after a pause
      // short enough not to be noticed and long enough not to spin.
      if (ec) co_await pause_for(std::chrono::milliseconds(10));
      continue;
    }
    Protocol::socket socket = std::move(std::get<0>(accepted));
    Result<uid_t> uid = peer_uid(socket.native_handle());
    std::optional<SharedBudget::Hold> share;
    if (uid) share.emplace(slots->shares.hold(*uid));
    if (!share || !share->try_grow_to(1)) {
      // Over its uid's share, or of no known uid: closed at once, and the next client accepted.
      slots->open.release(1);
      continue;
    }
    auto allowed = options.peer_allowed ? options.peer_allowed : root_or_session_user;
    asio::co_spawn(strand, serve_client(std::move(socket), *uid, std::move(*share), ctx, slots, allowed),
                   asio::detached);
  }
}

}  // namespace

asio::awaitable<void> accept_loop(ServerOptions options, std::shared_ptr<const ServiceContext> ctx,
                                  asio::any_io_executor pool, Watch<bool>& shutdown) {
  auto slots = std::make_shared<Slots>(options.connections);
  auto rx = shutdown.subscribe();
  while (!shutdown.get()) {
    Result<Listener> listener = Listener::open(options);
    if (!listener) {
      auto pause = pause_for(options.retry_delay) || rx.changed();
      co_await std::move(pause);
      continue;
    }
    Protocol::acceptor acceptor(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    int fd = listener->release_socket();
    acceptor.assign(Protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      auto pause = pause_for(options.retry_delay) || rx.changed();
      co_await std::move(pause);
      continue;
    }
    co_await serve_listener(acceptor, options, ctx, slots, pool, shutdown);
  }
}

}  // namespace rvpn
