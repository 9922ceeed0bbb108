#include "net/name_lookup.h"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rvpn {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Found = std::vector<tcp::endpoint>;
using Done = asio::any_completion_handler<void(Found)>;

// c-ares sets up its global state once, before the first channel.
bool library_ready() {
  static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ready;
}

Found endpoints_of(const ares_addrinfo* info, std::uint16_t port) {
  Found out;
  if (info == nullptr) return out;
  for (const ares_addrinfo_node* n = info->nodes; n != nullptr; n = n->ai_next) {
    tcp::endpoint endpoint;
    if (n->ai_family == AF_INET && n->ai_addrlen == sizeof(sockaddr_in)) {
      std::memcpy(endpoint.data(), n->ai_addr, sizeof(sockaddr_in));
    } else if (n->ai_family == AF_INET6 && n->ai_addrlen == sizeof(sockaddr_in6)) {
      std::memcpy(endpoint.data(), n->ai_addr, sizeof(sockaddr_in6));
    } else {
      continue;
    }
    endpoint.port(port);
    out.push_back(endpoint);
  }
  return out;
}

class Resolver;

// One lookup: where its outcome goes, and whether it has gone. Its deadline runs on the awaiting
// side's executor, from the moment of the call, so the lookups' ends do not queue behind each other
// on the resolver's strand; whichever of the answer and the deadline comes first takes `settled`.
struct Query {
  Query(Done d, const asio::any_io_executor& home, std::uint16_t p, Resolver* r)
      : done(std::move(d)), deadline(home), port(p), owner(r) {}
  Done done;
  asio::steady_timer deadline;
  std::uint16_t port;
  Resolver* owner;  // outlives the query's place in the channel
  std::atomic<bool> settled{false};
};

// The lookups of one event loop (and one choice of name servers) on one c-ares channel, driven on
// one strand: a channel is not thread-safe, and c-ares calls back from inside its own calls. The
// strand also keeps the lookups to one worker thread at a time, however many start together, so the
// loop's other work never waits for them. The channel exists while some lookup is unfinished: after
// the last one it is destroyed, which stops every query still out (a lookup that gave up at its
// limit is not left to c-ares's own time-outs of many seconds) and closes its sockets; the next
// lookup opens a new one, with the system's configuration read afresh.
class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  Resolver(const asio::any_io_executor& ex, std::string servers)
      : strand_(asio::make_strand(ex)), servers_(std::move(servers)), retry_(strand_) {}
  ~Resolver() {
    closing_ = true;  // queries still out are dropped with the channel, their outcome undelivered
    close();
  }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The resolver of the event loop `ex` runs on for `servers`; made when none is in use.
  static std::shared_ptr<Resolver> of(const asio::any_io_executor& ex, const std::string& servers) {
    auto& context = asio::query(ex, asio::execution::context);
    static std::mutex mu;
    static std::map<std::pair<const void*, std::string>, std::weak_ptr<Resolver>> in_use;
    std::lock_guard lock(mu);
    std::erase_if(in_use, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<Resolver>& slot = in_use[{&context, servers}];
    std::shared_ptr<Resolver> resolver = slot.lock();
    if (!resolver) {
      // On the loop itself, not on the strand of the first caller's task.
      using TaskStrand = asio::strand<asio::io_context::executor_type>;
      const auto* task = ex.target<TaskStrand>();
      resolver =
          std::make_shared<Resolver>(task ? asio::any_io_executor(task->get_inner_executor()) : ex, servers);
      slot = resolver;
    }
    return resolver;
  }

  // Delivers the outcome on `home`, the executor of `done`.
  void lookup(Done done, const asio::any_io_executor& home, std::string host, std::uint16_t port,
              std::chrono::milliseconds limit) {
    auto query = std::make_shared<Query>(std::move(done), home, port, this);
    query->deadline.expires_after(limit);
    query->deadline.async_wait([self = shared_from_this(), query](boost::system::error_code ec) {
      if (ec || query->settled.exchange(true)) return;
      std::move(query->done)(Found{});  // already on the awaiting side's executor
      asio::post(self->strand_, [self] { self->ended(); });
    });
    asio::dispatch(strand_,
                   [self = shared_from_this(), query, host = std::move(host)] { self->begin(query, host); });
  }

 private:
  // A socket of the channel, watched on the event loop for what c-ares waits for.
  struct Watched {
    explicit Watched(const asio::strand<asio::any_io_executor>& ex) : descriptor(ex) {}
    asio::posix::stream_descriptor descriptor;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;  // a wait is pending
    bool writing = false;
  };

  void begin(const std::shared_ptr<Query>& query, const std::string& host) {
    ++live_;
    if (query->settled) return;  // the deadline came first; its end is on its way here
    if (channel_ == nullptr && !open()) {
      settle(query, {});
      return;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_ADDRCONFIG;
    // c-ares owns this reference until it calls back, which it does exactly once (when the channel
    // is destroyed at the latest). /etc/hosts and address literals answer from inside this call.
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Resolver::on_result,
                     new std::shared_ptr<Query>(query));
    schedule_step();
  }

  bool open() {
    if (!library_ready()) return false;
    ares_options options{};
    options.sock_state_cb = &Resolver::on_socket_state;
    options.sock_state_cb_data = this;
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS) return false;
    if (!servers_.empty() && ares_set_servers_ports_csv(channel, servers_.c_str()) != ARES_SUCCESS) {
      ares_destroy(channel);
      return false;
    }
    channel_ = channel;
    return true;
  }

  void close() {
    retry_.cancel();
    ares_channel channel = std::exchange(channel_, nullptr);
    if (channel != nullptr) ares_destroy(channel);  // calls back every query and releases the sockets
    // c-ares closes its sockets itself: a descriptor still held gives its socket up unclosed.
    for (auto& [fd, watched] : sockets_) watched->descriptor.release();
    sockets_.clear();
  }

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Resolver*>(data);
    auto it = self->sockets_.find(fd);
    if (readable == 0 && writable == 0) {
      // c-ares closes the socket next: the descriptor gives it up without closing it, and its
      // pending waits end as aborted.
      if (it != self->sockets_.end()) {
        it->second->descriptor.release();
        self->sockets_.erase(it);
      }
      return;
    }
    if (it == self->sockets_.end()) {
      auto watched = std::make_shared<Watched>(self->strand_);
      boost::system::error_code ec;
      watched->descriptor.assign(fd, ec);
      // A socket the loop cannot watch is left to c-ares's own time-outs and the lookups' limits.
      if (ec) return;
      it = self->sockets_.emplace(fd, std::move(watched)).first;
    }
    it->second->want_read = readable != 0;
    it->second->want_write = writable != 0;
  }

  static void on_result(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
    const std::unique_ptr<std::shared_ptr<Query>> held(static_cast<std::shared_ptr<Query>*>(arg));
    const Query& query = **held;
    Found found = status == ARES_SUCCESS ? endpoints_of(info, query.port) : Found{};
    if (info != nullptr) ares_freeaddrinfo(info);
    query.owner->settle(*held, std::move(found));
  }

  // Delivers the answer of a query whose deadline has not come.
  void settle(const std::shared_ptr<Query>& query, Found found) {
    if (closing_ || query->settled.exchange(true)) return;
    asio::post(query->deadline.get_executor(), [query, found = std::move(found)]() mutable {
      query->deadline.cancel();
      std::move(query->done)(std::move(found));
    });
    ended();
  }

  // A lookup has had its outcome. The channel goes after the last one, in a step of its own: c-ares
  // must not be destroyed from inside one of its callbacks.
  void ended() {
    if (--live_ != 0) return;
    asio::post(strand_, [self = shared_from_this()] {
      if (self->live_ == 0) self->close();
    });
  }

  // After calls into c-ares: one step for them all.
  void schedule_step() {
    if (step_posted_) return;
    step_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->step_posted_ = false;
      self->step();
    });
  }

  // Waits for what c-ares now waits for, then hands it whatever is ready already. The reactor
  // reports readiness as edges, so a datagram that arrived between c-ares's last read and the new
  // wait raised its edge with no wait to see it: the level is looked at once the waits stand.
  void step() {
    if (channel_ == nullptr) return;
    for (const auto& [fd, watched] : sockets_) arm(watched);
    schedule_retry();
    std::vector<pollfd> fds;
    for (const auto& [fd, watched] : sockets_) {
      const int events = (watched->want_read ? POLLIN : 0) | (watched->want_write ? POLLOUT : 0);
      if (events != 0) fds.push_back(pollfd{fd, static_cast<short>(events), 0});
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
    for (const pollfd& p : fds) {
      if (channel_ == nullptr) return;
      if (p.revents == 0) continue;
      const bool in = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool out = (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(channel_, in ? p.fd : ARES_SOCKET_BAD, out ? p.fd : ARES_SOCKET_BAD);
    }
    schedule_step();  // wait again, after whatever else waits for the strand
  }

  void arm(const std::shared_ptr<Watched>& watched) {
    using Wait = asio::posix::descriptor_base::wait_type;
    if (watched->want_read && !watched->reading) {
      watched->reading = true;
      watched->descriptor.async_wait(Wait::wait_read,
                                     [self = shared_from_this(), watched](boost::system::error_code ec) {
                                       watched->reading = false;
                                       if (!ec) self->step();
                                     });
    }
    if (watched->want_write && !watched->writing) {
      watched->writing = true;
      watched->descriptor.async_wait(Wait::wait_write,
                                     [self = shared_from_this(), watched](boost::system::error_code ec) {
                                       watched->writing = false;
                                       if (!ec) self->step();
                                     });
    }
  }

  // c-ares's own time-outs (a query sent again, a name server given up on).
  void schedule_retry() {
    timeval buffer{};
    const timeval* left = ares_timeout(channel_, nullptr, &buffer);
    if (left == nullptr) return;  // no query is out
    retry_.expires_after(std::chrono::seconds(left->tv_sec) + std::chrono::microseconds(left->tv_usec));
    retry_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->channel_ == nullptr) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->step();
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  std::string servers_;
  asio::steady_timer retry_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Watched>> sockets_;
  std::size_t live_ = 0;  // lookups begun and without their outcome
  bool step_posted_ = false;
  bool closing_ = false;
};

}  // namespace

asio::awaitable<Found> lookup_host(std::string host, std::uint16_t port, std::chrono::milliseconds limit,
                                   LookupConfig config) {
  // A name with a NUL in it would be cut short there and another name looked up.
  if (host.empty() || host.find('\0') != std::string::npos || limit <= std::chrono::milliseconds::zero())
    co_return Found{};
  // The initiation captures plain pointers to the frame's locals (see the coroutine hazards of
  // g++ 12 noted at HttpClient::send); it runs before the first suspension.
  const std::string* name = &host;
  const LookupConfig* where = &config;
  auto begin = [name, where, port, limit](auto handler) {
    asio::any_io_executor home = asio::get_associated_executor(handler);
    auto resolver = Resolver::of(home, where->servers);
    resolver->lookup(Done(std::move(handler)), std::move(home), *name, port, limit);
  };
  auto waiting =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(Found)>(begin, asio::use_awaitable);
  Found out = co_await std::move(waiting);
  co_return out;
}

}  // namespace rvpn
