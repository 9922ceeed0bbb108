// The connection life cycle of the state object: connect, disconnect, the core stop and the small
// tasks through which the toggle, the watchdog and a settings change reach them.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "core_interface.h"
#include "engine/core_failure.h"
#include "engine/engine.h"
#include "rule_sets.h"
#include "singbox_config.h"
#include "state_files.h"
#include "text.h"

namespace rvpn {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Failure texts of a connect: the first when the account holds no subscription URL, the second
// once close has begun, the third as the lead of the error when the local core exits during its
// start check.
constexpr std::string_view kSignInFirst = "Сначала войдите";
constexpr std::string_view kClosing = "RorevORU закрывается";
constexpr std::string_view kCoreStoppedAtStart = "ядро остановилось при запуске";
// Any globally routed address of a public resolver serves: only the route choice matters.
constexpr std::string_view kIpv6Probe = "2606:4700:4700::1111";

// Paths reach the core configuration and the error texts only through to_valid_utf8, so both carry
// text made from the native form rather than raw native bytes.
std::string path_text(const fs::path& p) {
  return to_valid_utf8(p.native());
}

// Reconnecting counts as active, so a disconnect during a reconnect still sends the usage report
// and a settings change still calls connect_again.
bool is_active(ConnState s) {
  return s == ConnState::on || s == ConnState::reconnecting;
}

}  // namespace

// Each spawned task runs on a new strand of the executor's context, so its own steps never run at
// once; the static_cast assumes that context is an io_context.
void spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto& ctx = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  spawn_detached(asio::make_strand(ctx), std::move(task));
}

// Tests for the 2000::/3 block, whose top three bits are 001. Example: 0x26 & 0xE0 = 0x20 gives
// true; a link-local fe80:: gives 0xFE & 0xE0 = 0xE0, false.
bool is_global_unicast_v6(const std::array<unsigned char, 16>& address) {
  return (address[0] & 0xE0) == 0x20;
}

// Sends no packet and uses its own io_context with synchronous calls only; any failure (no IPv6
// socket, no route, a bad address) reads as false.
bool ipv6_routable() {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v6(), ec);
  if (!ec) socket.bind({asio::ip::address_v6::any(), 0}, ec);
  if (ec) return false;
  const auto target = asio::ip::make_address_v6(kIpv6Probe, ec);
  if (ec) return false;
  socket.connect({target, 53}, ec);  // a UDP connect only picks the route and the source address
  if (ec) return false;
  const auto local = socket.local_endpoint(ec);
  // A v4-mapped local address means the route goes over IPv4, which counts as no IPv6.
  if (ec || !local.address().is_v6() || local.address().to_v6().is_v4_mapped()) return false;
  return is_global_unicast_v6(local.address().to_v6().to_bytes());
}

asio::awaitable<Result<void>> App::connect() {
  auto connecting = connect_under_lock(false);
  co_return co_await std::move(connecting);
}

asio::awaitable<Result<void>> App::connect_again() {
  auto connecting = connect_under_lock(true);
  co_return co_await std::move(connecting);
}

// Runs whole under op_lock, so no disconnect can interleave: closing check, sign-in check,
// connecting state, refresh, stop of the old core, configuration, start, on state.
asio::awaitable<Result<void>> App::connect_under_lock(bool again) {
  auto op = co_await op_lock.lock();
  if (closing_) co_return Error{std::string(kClosing)};
  if (again) {
    // For connect_again an off status means a disconnect took the lock first; the reconnect then
    // ends as success without starting anything.
    const ConnState now = (co_await conn.read())->status;
    if (now == ConnState::off) co_return Result<void>{};
  }
  bool signed_in = false;
  {
    auto a = co_await account.read();
    signed_in = !a->sub_url.empty();
  }
  if (!signed_in) co_return Error{std::string(kSignInFirst)};

  // Read before the status becomes connecting: only a connect from off or error counts for
  // count_connect, a reconnect from on or reconnecting does not.
  bool fresh = false;
  {
    const ConnState s = (co_await conn.read())->status;
    fresh = s == ConnState::off || s == ConnState::error;
  }
  {
    auto c = co_await conn.write();
    c->status = ConnState::connecting;
    c->error.clear();
    c->detail.clear();
  }
  co_await emit_state();

  // A failed refresh stops the connect only when no servers are cached or the text is a
  // subscription verdict; a network failure with cached servers goes on with the cached list.
  if (Result<void> refreshed = co_await backend_->refresh_account(*this); !refreshed) {
    bool cached = false;
    {
      auto held = co_await servers.read();
      cached = !held->empty();
    }
    if (!cached || is_subscription_error(refreshed.error())) {
      auto failing = fail_connect(refreshed.error());
      co_return co_await std::move(failing);
    }
  }
  co_await backend_->refresh_routing(*this, false);
  // The old core, a local child or the service's, is stopped before the new one starts, so the
  // proxy and API ports are free for it.
  co_await stop_core();

  // Copies taken under each read lock in turn; the configuration is then built without holding any
  // lock.
  const Settings set = *co_await settings.read();
  const std::vector<Server> list = *co_await servers.read();
  const RoutingRules rules = *co_await routing.read();
  const bool proxy_mode = set.mode == Mode::proxy;

  ConfigInputs in;
  in.available_tags = available_rule_set_tags(rules.direct_rule_sets, data_dir);
  // The root core reads only the rule sets sent with the start request (readable files of at most
  // kMaxRuleSetFileBytes): its configuration names no other, or it would wait for a file it never gets.
  std::vector<RuleSetPayload> payloads;
  if (!proxy_mode) {
    payloads = rule_set_payloads(in.available_tags, data_dir);
    in.available_tags.clear();
    for (const RuleSetPayload& p : payloads) in.available_tags.push_back(p.tag);
  }
  // Probed on every connect, so a change of network between connects is picked up.
  in.ipv6 = ipv6_routable();
  in.rule_set_dir = proxy_mode ? path_text(rules_dir(data_dir)) : std::string(kRulesPlaceholder);
  in.log_path = proxy_mode ? path_text(data_dir / "core.log") : std::string(kLogPlaceholder);
  in.cache_path = proxy_mode ? path_text(data_dir / "cache.db") : std::string(kCachePlaceholder);
  in.servers = list;
  in.settings = set;
  in.routing = rules;
  in.clash_secret = api_secret;
  in.clash_port = api_port;
  in.mixed_port = proxy_port;
  const nlohmann::json config = build_singbox_config(in);

  // Plain statements around each co_await: g++ 12 mishandles temporaries of co_await inside a
  // conditional expression.
  Result<void> started;
  // A failure to set the system proxy fails the connect while the child stays in core_child; the
  // next stop_core kills it.
  if (proxy_mode) {
    started = co_await start_local_core(config);
    if (started) started = enable_system_proxy();
  } else {
    started = co_await start_service_core(config, set, std::move(payloads));
  }
  if (!started) {
    auto failing = fail_connect(started.error());
    co_return co_await std::move(failing);
  }

  {
    auto c = co_await conn.write();
    c->status = ConnState::on;
    // Seconds since the epoch by the App's clock, which tests may fix.
    c->since = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
    c->mode = set.mode;
  }
  co_await emit_state();
  // These steps run after the on state has been sent and while op_lock is still held; the ping
  // task holds a shared_ptr, so the App lives until it ends.
  co_await backend_->mark_visit_vpn();
  const auto ex = co_await asio::this_coro::executor;
  spawn_task(ex, ping_after_connect(shared_from_this()));
  if (fresh) co_await backend_->count_connect();
  co_return Result<void>{};
}

// Splits at the first newline: "A\nB\nC" gives error "A" and detail "B\nC", "A" gives an empty
// detail; the caller gets the whole unsplit text.
asio::awaitable<Result<void>> App::fail_connect(std::string text) {
  co_await backend_->count_fail();
  const auto lf = text.find('\n');
  {
    auto c = co_await conn.write();
    c->status = ConnState::error;
    c->error = to_valid_utf8(text.substr(0, lf));
    c->detail = lf == std::string::npos ? std::string() : to_valid_utf8(text.substr(lf + 1));
    // With mode empty, a later stop_core sends a Stop to the service even if this attempt was in
    // proxy mode.
    c->mode.reset();
  }
  co_await emit_state();
  co_return Error{std::move(text)};
}

asio::awaitable<Result<void>> App::start_local_core(const nlohmann::json& config) {
  // Owner-only and replaced in one step: the file holds the control-API secret and the servers'
  // credentials.
  if (auto written = write_text_atomic(data_dir, "config.json", config_text_pretty(config)); !written)
    co_return Error{"настройки ядра: " + written.error()};
  std::error_code ignored;
  // Removed first, so a log read after an early exit holds only this run; a missing file is no
  // failure.
  fs::remove(data_dir / "core.log", ignored);

  const fs::path program = core::executable_path(exe_dir);
  const auto argv = core::run_argv(program, data_dir / "config.json", data_dir);
  auto child = ChildProcess::start(argv[0], {argv.begin() + 1, argv.end()});
  if (!child) co_return Error{"Не запустилось ядро (" + path_text(program) + "): " + child.error()};

  // Tests may replace the fixed wait with their own awaitable; after the wait, a child that has
  // already exited counts as a failed start.
  if (engine.core_start_check_wait) {
    co_await engine.core_start_check_wait(*child);
  } else {
    asio::steady_timer wait(co_await asio::this_coro::executor, engine.core_start_check);
    co_await wait.async_wait(asio::use_awaitable);
  }

  if (child->state() == ProcessState::exited) {
    auto log = read_file_bounded(data_dir / "core.log", kMaxStateFileBytes);
    // A log that cannot be read within kMaxStateFileBytes or is not valid UTF-8 gives
    // core_start_error_text an empty text.
    std::string text = log && is_valid_utf8(*log) ? std::move(*log) : std::string();
    co_return Error{core_start_error_text(kCoreStoppedAtStart, text)};  // the child is reaped on drop
  }
  auto slot = co_await core_child.lock();
  *slot = std::move(child).value();  // a child held before is killed and reaped on replacement
  co_return Result<void>{};
}

Result<void> App::enable_system_proxy() {
  const Result<void> r = engine.system_proxy.enable("127.0.0.1", proxy_port, kProxyOverride);
  if (!r) return Error{"Не удалось включить системный прокси: " + r.error()};
  return {};
}

asio::awaitable<Result<void>> App::start_service_core(const nlohmann::json& config, const Settings& set,
                                                      std::vector<RuleSetPayload> rule_sets) {
  Request::Start start;
  start.rule_sets = std::move(rule_sets);
  start.config = config_text_compact(config);
  start.keep_alive = set.kill_switch || set.auto_reconnect;
  const Request request{std::move(start)};
  // Two failures: one of the call itself passes its text on, and a reply with ok false is worded
  // from the service's error and log.
  auto reply = co_await service_call(engine.service, request);
  if (!reply) co_return Error{reply.error()};
  if (!reply->ok) co_return Error{core_start_error_text(reply->error, reply->log)};
  co_return Result<void>{};
}

asio::awaitable<void> App::stop_core() {
  // Read first: an empty mode or service mode leads to the Stop request below, whose result is
  // ignored.
  const std::optional<Mode> mode = (co_await conn.read())->mode;
  {
    auto slot = co_await core_child.lock();
    if (slot->has_value()) {
      // The child leaves the slot before the wait, so the slot is empty at once; only a child
      // still running is killed, then each is waited on to reap it.
      ChildProcess child = std::move(**slot);
      slot->reset();
      try {
        if (child.state() != ProcessState::exited) child.kill();
        co_await child.wait();
      } catch (...) {
        // A failed wait leaves the reaping to the handle's destructor.
      }
    }
  }
  // Reset in every mode, also when no local core ran.
  engine.system_proxy.reset(proxy_port);
  if (mode != Mode::proxy) {
    const Request stop{Request::Stop{}};
    const Result<Response> ignored = co_await service_call(engine.service, stop);
  }
}

// was_active is read before the stop; the lock is released before the usage report, so a new
// connect does not wait for it.
asio::awaitable<void> App::disconnect() {
  auto op = co_await op_lock.lock();
  bool was_active = false;
  {
    auto c = co_await conn.read();
    was_active = is_active(c->status);
  }
  co_await stop_core();
  {
    auto c = co_await conn.write();
    *c = ConnStatus{};
  }
  co_await emit_state();
  op.unlock();
  if (was_active) co_await backend_->send_usage_now(*this);
}

// Set before disconnect waits for op_lock: a connect already holding the lock finishes and is then
// undone, and any connect after that fails with kClosing.
asio::awaitable<void> App::close() {
  closing_ = true;
  co_await disconnect();
}

// The status may change before connect takes op_lock; the connect's result is dropped, its failure
// shows through the state event.
asio::awaitable<void> toggle_task(std::shared_ptr<App> app) {
  const ConnState s = (co_await app->conn.read())->status;
  if (s == ConnState::off || s == ConnState::error) {
    const Result<void> dropped = co_await app->connect();
  } else {
    co_await app->disconnect();
  }
}

// On failure with the kill switch on, no disconnect runs and the error state set by fail_connect
// stays.
asio::awaitable<void> reconnect_task(std::shared_ptr<App> app) {
  const Result<void> connected = co_await app->connect_again();
  if (connected) co_return;
  bool kill_switch = false;
  {
    auto s = co_await app->settings.read();
    kill_switch = s->kill_switch;
  }
  if (!kill_switch) co_await app->disconnect();
}

// Status is checked here and again under op_lock inside connect_again, so a disconnect in between
// makes the reconnect a no-op.
asio::awaitable<void> reconnect_if_connected(std::shared_ptr<App> app) {
  ConnState s = ConnState::off;
  {
    auto c = co_await app->conn.read();
    s = c->status;
  }
  if (is_active(s)) {
    const Result<void> dropped = co_await app->connect_again();
  }
}

}  // namespace rvpn
