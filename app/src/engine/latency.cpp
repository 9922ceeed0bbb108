/*
 * Measures server latency for App::ping_servers. Each server gets its own task that either asks
 * the running core's control API for a delay test or times a direct TCP connection under one
 * deadline covering lookup and connects. The tasks write into a shared ProbeResults, one slot each
 * under its mutex, and the last to finish wakes the waiting run through a channel. The run then
 * replaces `pings` with a map keyed by server key and emits the state. ping_after_connect waits
 * the engine's delay first; periodic_ping starts at once.
 */
#include "engine/latency.h"

#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core_interface.h"
#include "engine/core_api.h"
#include "engine/engine.h"
#include "net/name_lookup.h"
#include "net/network_json.h"
#include "singbox_config.h"

namespace rvpn {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Tries each address in turn; true at the first connection made.
asio::awaitable<bool> connect_any(std::vector<tcp::endpoint> endpoints) {
  auto ex = co_await asio::this_coro::executor;
  // Attempts run one after another; a failed connect moves on to the next address, and the socket
  // closes at the end of each iteration, so an empty list gives false.
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return true;
  }
  co_return false;
}

// What the run collects: one slot per server, filled by its probe task in any order.
struct ProbeResults {
  // The channel buffers one message, so the last probe's single try_send succeeds even when it
  // comes before the run starts waiting.
  ProbeResults(const asio::any_io_executor& ex, std::size_t n) : slots(n), done(ex, 1) {}
  std::mutex mu;
  // A slot left empty means its probe threw; a filled slot may still hold no latency.
  std::vector<std::optional<std::pair<std::string, std::optional<std::uint32_t>>>> slots;
  std::size_t finished = 0;  // under mu
  // The last probe sends once (the message is buffered). The run's frame owns these results while
  // it waits here; a channel's pending receive belongs to the event loop, which destroys it when it
  // shuts down, so a run stopped midway does not keep itself, and the App, alive.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

}  // namespace

// The limit is passed through to lookup_host, which keeps it.
asio::awaitable<std::vector<tcp::endpoint>> system_resolve(std::string host, std::uint16_t port,
                                                           std::chrono::milliseconds limit) {
  return lookup_host(std::move(host), port, limit);
}

asio::awaitable<std::optional<std::uint32_t>> tcp_probe(std::string host, std::uint16_t port,
                                                        std::chrono::milliseconds deadline,
                                                        TcpResolve resolve) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  // Taken before any lookup, so the deadline covers resolution and every connection attempt.
  const auto start = Clock::now();
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code not_literal;
  // Succeeds only for an address literal; a host name sets `not_literal` and goes to the resolver.
  const asio::ip::address literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) {
    endpoints.emplace_back(literal, port);
  } else {
    auto resolving = resolve(host, port, deadline);
    endpoints = co_await std::move(resolving);
    if (endpoints.empty()) co_return std::nullopt;
  }
  // The time the lookup used is taken off the deadline: with 4000 ms and a lookup of 1500 ms the
  // timer gets 2500 ms; a lookup that used it all ends the probe without a connect.
  const auto left = deadline - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (left <= std::chrono::milliseconds::zero()) co_return std::nullopt;
  asio::steady_timer timer(co_await asio::this_coro::executor, left);
  auto connecting = connect_any(std::move(endpoints));
  auto expiry = timer.async_wait(asio::use_awaitable);
  // Both run together and the one still pending is cancelled when the other completes; index 0
  // holds connect_any's result, index 1 the timer's.
  auto either = std::move(connecting) || std::move(expiry);
  auto outcome = co_await std::move(either);
  if (outcome.index() != 0 || !std::get<0>(outcome)) co_return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Clamped to at least 1, so a connection made in 0.4 ms reads as 1 ms rather than 0.
  co_return static_cast<std::uint32_t>(std::max<long long>(ms, 1));
}

std::optional<std::uint32_t> delay_from_reply(std::string_view body) {
  const nlohmann::json reply = parse_network_json(body);
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find("delay");
  // Negative and fractional delays are not unsigned numbers and give none.
  if (it == reply.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto v = it->get<std::uint64_t>();
  // 0 and anything above 4294967295 (for example 5000000000) give none.
  if (v == 0 || v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

asio::awaitable<std::pair<std::string, std::optional<std::uint32_t>>> probe_delay(
    std::string key, std::string host, std::uint16_t port, bool via_core, std::shared_ptr<App> app) {
  if (!via_core) {
    auto probing = tcp_probe(std::move(host), port);
    auto ms = co_await std::move(probing);
    co_return std::pair{std::move(key), ms};
  }
  // Asks the core's control API, on api_port with the secret, to run its delay test for this
  // server key against kLatencyCheckUrl.
  HttpRequest request =
      core_api_request(app->api_port, app->api_secret, "GET", core::delay_path(key, kLatencyCheckUrl));
  auto sending = app->http->send(std::move(request));
  auto reply = co_await std::move(sending);
  std::optional<std::uint32_t> ms;
  // A failed send leaves no latency; the body is read whatever its HTTP status, and only a valid
  // `delay` field gives one.
  if (reply) ms = delay_from_reply(reply.value().body);
  co_return std::pair{std::move(key), ms};
}

asio::awaitable<void> App::ping_servers() {
  // The list is copied and the read lock dropped at the end of the statement, so no probe holds
  // it.
  const std::vector<Server> list = *co_await servers.read();
  const ConnState status = (co_await conn.read())->status;
  if (status == ConnState::connecting) co_return;
  // Off and error probe directly; on and reconnecting go through the core.
  const bool via_core = status == ConnState::on || status == ConnState::reconnecting;
  if (!via_core) {
    const Request status_request{Request::Status{}};
    // A failed call to the service lets the direct probes go ahead.
    auto reply = co_await service_call(engine.service, status_request);
    if (reply && reply->running) co_return;  // the service's core is up: a direct probe would measure it
  }

  const auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<ProbeResults>(ex, list.size());
  // Each probe holds the App, so its fields outlive the run's frame.
  auto self = shared_from_this();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The lambda captures nothing and takes everything as parameters, so the coroutine frame owns
    // its copies after the temporary lambda is gone; each probe runs on its own strand.
    spawn_task(ex,
               [](std::shared_ptr<ProbeResults> r, std::size_t slot, Server s, bool core,
                  std::shared_ptr<App> app) -> asio::awaitable<void> {
                 std::optional<std::pair<std::string, std::optional<std::uint32_t>>> got;
                 try {
                   auto probing = probe_delay(s.key, s.host, s.port, core, std::move(app));
                   got = co_await std::move(probing);
                 } catch (...) {
                   // A probe that died leaves its server without an entry.
                 }
                 std::size_t finished;
                 {
                   std::lock_guard lock(r->mu);
                   r->slots[slot] = std::move(got);
                   finished = ++r->finished;
                 }
                 // Only the last probe wakes the run: a wake-up per probe costs a thread hop each.
                 if (finished == r->slots.size()) r->done.try_send(boost::system::error_code{});
               }(results, i, list[i], via_core, self));
  }
  // With no servers no probe would ever send, so the wait is skipped and `pings` becomes empty.
  if (!list.empty()) {
    boost::system::error_code ec;
    co_await results->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

  PingMap map;
  {
    std::lock_guard lock(results->mu);
    for (auto& slot : results->slots)
      if (slot) map[slot->first] = slot->second;  // a later server with the same key wins
  }
  {
    // The whole map is replaced, so servers without a result lose their old entry.
    auto held = co_await pings.write();
    *held = std::move(map);
  }
  // Called after the write lock's scope has ended, since emit_state takes other locks.
  co_await emit_state();
}

asio::awaitable<void> ping_after_connect(std::shared_ptr<App> app) {
  // Waits engine.ping_after_connect, 2000 ms by default.
  asio::steady_timer wait(co_await asio::this_coro::executor, app->engine.ping_after_connect);
  co_await wait.async_wait(asio::use_awaitable);
  co_await app->ping_servers();
}

asio::awaitable<void> periodic_ping(std::shared_ptr<App> app) {
  co_await app->ping_servers();
}

}  // namespace rvpn
