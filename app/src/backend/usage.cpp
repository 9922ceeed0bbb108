/*
 * Keeps the anonymous usage counters and reports them to the back end. `UsageTask::start` loads or
 * creates the install id, fills the shared `UsageState` slot with a fresh record and announces the
 * install. After that, each `tick` adds connected seconds and calls `send_usage` once
 * `report_every` has gathered. `send_usage` reads the account, connection and settings, and builds
 * the body under the slot's lock. It releases that lock for the request, which races a timer, then
 * relocks to subtract what the back end acknowledged. `flush_usage` is the same report, forced and
 * bounded by an overall deadline.
 */
#include "backend/usage.h"

#include <limits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/backend_api.h"
#include "engine/engine.h"
#include "net/network_json.h"
#include "random.h"
#include "state_files.h"
#include "text.h"
#include "version.h"

namespace rvpn {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kInstallFile = "install.json";
// Length of a valid install id in bytes, and the number of hex digits drawn for a new one.
constexpr std::size_t kInstallIdBytes = 32;

// Reconnecting counts as up, both for connected time and for the `on` field of a report.
bool is_on_or_reconnecting(ConnState s) {
  return s == ConnState::on || s == ConnState::reconnecting;
}

// The first `n` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  // Counts lead bytes only, those not of the form 10xxxxxx, so each character counts once. On
  // reaching the lead byte of character n+1, the text before it is returned: for n = 2 and "aéb"
  // (bytes a, C3, A9, b) the cut comes at b, giving "aé".
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (chars == n) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  // Text of at most n characters is returned whole.
  return std::string(text);
}

// Null for a non-object answer or an absent key, which apply_ack treats as no acknowledgement.
const json* member(const json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(key);
  return it == answer.end() ? nullptr : &*it;
}

// The acknowledged count, when `ack` is a non-negative integer.
std::optional<std::uint64_t> ack_value(const json* ack) {
  if (!ack) return std::nullopt;
  if (ack->is_number_unsigned()) return ack->get<std::uint64_t>();
  // A negative integer, a float or any other type gives no value, so the counter stays as it is.
  if (ack->is_number_integer() && ack->get<std::int64_t>() >= 0) return ack->get<std::uint64_t>();
  return std::nullopt;
}

json usage_body(const UsageRecord& r, const UsageView& view) {
  json body = json::object();
  // Only up to kMaxReportedSeconds goes out and the acknowledgement is subtracted, so 5000 pending
  // seconds send 3600 and, once acknowledged, leave 1400 for the next report.
  body["connected_sec"] = std::min(r.connected_sec, kMaxReportedSeconds);
  body["connects"] = r.connects;
  body["fails"] = r.fails;
  body["install_id"] = json_text(r.install_id);
  body["mode"] = view.mode;
  body["on"] = view.on;
  body["server"] = json_text(view.server);
  body["sid"] = r.sid;
  body["version"] = std::string(kAppVersion);
  return body;
}

}  // namespace

asio::awaitable<void> UsageState::count_connect() {
  auto held = co_await slot.lock();
  if (held->has_value()) (*held)->connects += 1u;  // wraps at 2^32 like the back end's own counter
}

asio::awaitable<void> UsageState::count_fail() {
  auto held = co_await slot.lock();
  if (held->has_value()) (*held)->fails += 1u;
}

std::optional<std::string> read_install_id(const fs::path& data_dir) {
  // A missing, oversized or unreadable file gives no id, and load_or_create_install_id then makes
  // a new one.
  auto text = read_file_bounded(data_dir / kInstallFile, kMaxStateFileBytes);
  if (!text) return std::nullopt;
  const json value = parse_network_json(*text);
  if (!value.is_object()) return std::nullopt;
  std::string id;
  if (auto it = value.find("install_id"); it != value.end()) {
    // An `install_id` that is present but not a text rejects the whole file.
    if (!it->is_string()) return std::nullopt;
    id = it->get<std::string>();
  }
  // An absent key leaves `id` empty, which fails this length check too.
  if (id.size() != kInstallIdBytes) return std::nullopt;
  return id;
}

std::string install_file_text(std::string_view install_id) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["install_id"] = to_valid_utf8(install_id);
  return pretty_text(record);
}

std::string load_or_create_install_id(const fs::path& data_dir) {
  if (auto held = read_install_id(data_dir)) return *held;
  // Reached only when no valid id is held; the record written has the one-member shape
  // read_install_id accepts.
  std::string id = random_hex(kInstallIdBytes);
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["install_id"] = id;
  write_json_atomic(data_dir, kInstallFile, record);
  return id;
}

std::string reported_server(std::string_view chosen, const std::vector<Server>& servers) {
  std::string name(chosen);
  // For "auto" the fixed display text is used without looking at the servers.
  if (name == "auto") {
    name = "Авто";
  } else {
    for (const Server& s : servers) {
      if (s.key == chosen) {
        name = s.name;
        break;
      }
    }
  }
  // Cut after the conversion, so the characters are counted over valid UTF-8.
  return first_chars(to_valid_utf8(name), kMaxReportedServerChars);
}

void apply_ack(std::uint64_t& counter, const json* ack) {
  // Acknowledging more than is pending empties the counter: with counter 10, an ack of 4 leaves 6
  // and an ack of 12 leaves 0. Counts added while the report was on its way stay: 10 sent, 13 by
  // the answer, ack 10 leaves 3.
  if (auto v = ack_value(ack)) counter = *v >= counter ? 0 : counter - *v;
}

void apply_ack(std::uint32_t& counter, const json* ack) {
  if (auto v = ack_value(ack)) {
    // Only the low 32 bits are compared, so an ack of 2^32 + 3 counts as 3, matching the wrapping
    // counters.
    const auto low = static_cast<std::uint32_t>(*v & 0xFFFFFFFFu);
    counter = low >= counter ? 0 : counter - low;
  }
}

asio::awaitable<void> send_usage(App& app, UsageState& state, BackendEnv env, bool force,
                                 std::chrono::milliseconds request_limit) {
  using namespace asio::experimental::awaitable_operators;
  // The token is copied so the account lock is released before anything else is awaited.
  std::string token;
  {
    auto account = co_await app.account.read();
    token = account->token;
  }
  if (token.empty()) co_return;

  UsageView view;
  {
    auto conn = co_await app.conn.read();
    auto settings = co_await app.settings.read();
    view.on = is_on_or_reconnecting(conn->status);
    view.mode = std::string(to_text(conn->mode.value_or(settings->mode)));
    // The server in use wins over the chosen setting.
    const std::string chosen = !conn->now.empty() ? conn->now : settings->server;
    // "auto" needs no server list, so the servers lock is taken only for a named choice.
    if (chosen == "auto") {
      view.server = reported_server(chosen, {});
    } else {
      auto servers = co_await app.servers.read();
      view.server = reported_server(chosen, *servers);
    }
  }

  json body;
  {
    auto held = co_await state.slot.lock();
    if (!held->has_value()) co_return;
    const UsageRecord& r = **held;
    // Once the back end has answered "unauthorized" for a token, that token is not tried again; a
    // new token resumes the reports.
    if (token == r.rejected_token) co_return;
    const bool changed = !r.last_sent || *r.last_sent != view;
    const bool pending = r.connected_sec != 0 || r.connects != 0 || r.fails != 0;
    // An unforced report is skipped only when nothing changed since the last answered one, the
    // connection is down and no counts are pending.
    if (!force && !changed && !view.on && !pending) co_return;
    // Built while the lock is held, so the body matches the record at this moment; the lock is
    // then released for the request.
    body = usage_body(r, view);
  }

  ApiRequest request;
  request.method = "POST";
  request.path = "/app/api/desktop/usage";
  request.token = token;
  request.body = std::move(body);
  asio::steady_timer limit(co_await asio::this_coro::executor, request_limit);
  auto asking = api_request(*app.http, env.origin, std::move(request));
  auto expiry = limit.async_wait(asio::use_awaitable);
  // The request and the timer race; the first to finish cancels the other, and the variant's index
  // tells which won.
  auto either = std::move(asking) || std::move(expiry);
  auto outcome = co_await std::move(either);

  // Relocked after the request: counts may have grown meanwhile, which is why apply_ack subtracts
  // rather than resets.
  auto held = co_await state.slot.lock();
  if (!held->has_value() || outcome.index() != 0) co_return;  // no record, or no answer in time
  UsageRecord& r = **held;
  const Result<json>& answer = std::get<0>(outcome);
  if (answer) {
    apply_ack(r.connected_sec, member(*answer, "connected_sec"));
    apply_ack(r.connects, member(*answer, "connects"));
    apply_ack(r.fails, member(*answer, "fails"));
    // `last_sent` moves only on an answered report, so after a failed one the view still counts as
    // changed.
    r.last_sent = view;
  } else if (answer.error() == "unauthorized") {
    // Other errors change nothing, and the same counts go out with a later report.
    r.rejected_token = token;
  }
}

asio::awaitable<void> flush_usage(App& app, UsageState& state, BackendEnv env,
                                  std::chrono::milliseconds request_limit, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // This deadline also covers the lock waits and reads before the request, not only the request
  // bounded by `request_limit`.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto sending = send_usage(app, state, std::move(env), true, request_limit);
  auto expiry = deadline.async_wait(asio::use_awaitable);
  auto either = std::move(sending) || std::move(expiry);
  // Whichever ends first, the result is dropped; the flush never fails its caller.
  auto ignored = co_await std::move(either);
  (void)ignored;
}

UsageTask::UsageTask(std::shared_ptr<App> app, std::shared_ptr<UsageState> state, BackendEnv env,
                     UsageOptions options)
    : app_(std::move(app)), state_(std::move(state)), env_(std::move(env)), options_(std::move(options)) {}

asio::awaitable<void> UsageTask::start() {
  const std::string install_id = load_or_create_install_id(app_->data_dir);
  {
    UsageRecord fresh;
    fresh.install_id = install_id;
    fresh.sid = random_hex(24);
    // Counting calls made before this point found no record and were dropped.
    auto held = co_await state_->slot.lock();
    *held = std::move(fresh);
  }
  json body = json::object();
  body["install_id"] = json_text(install_id);
  // Without a device callback the os is sent as an empty text.
  body["os"] = json_text(env_.device ? env_.device().os_name : std::string());
  body["version"] = std::string(kAppVersion);
  ApiRequest request;
  request.method = "POST";
  request.path = "/app/api/desktop/install";
  request.body = std::move(body);
  auto announcing = api_request(*app_->http, env_.origin, std::move(request));
  const Result<json> ignored = co_await std::move(announcing);
  // The tick clock starts after the announce, so time spent announcing is never counted as
  // connected.
  last_tick_ = options_.monotonic();
  gathered_ = std::chrono::nanoseconds{0};
}

asio::awaitable<void> UsageTask::tick() {
  const auto now = options_.monotonic();
  // Measured whether or not the connection is up, so `gathered_` keeps pace with real time for the
  // report period.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_tick_);
  last_tick_ = now;
  gathered_ += elapsed;

  bool up = false;
  {
    auto conn = co_await app_->conn.read();
    up = is_on_or_reconnecting(conn->status);
  }
  if (up) {
    // Whole seconds, halves away from zero: a tick of 7.5 s counts 8.
    const auto ns = std::max<std::int64_t>(elapsed.count(), 0);
    // Each tick rounds on its own, so five ticks of 4.6 s count 5 s each: 25 s against 23 s
    // measured. A backward step of the clock counts 0.
    const auto secs = static_cast<std::uint64_t>((ns + 500'000'000) / 1'000'000'000);
    auto held = co_await state_->slot.lock();
    if (held->has_value()) (*held)->connected_sec += secs;
  }
  if (gathered_ >= options_.report_every) {
    // Reset to zero rather than lowered by the period, so the overshoot of the last tick is not
    // carried over.
    gathered_ = std::chrono::nanoseconds{0};
    auto reporting = send_usage(*app_, *state_, env_, false, options_.request_limit);
    co_await std::move(reporting);
  }
}

asio::awaitable<void> UsageTask::run() {
  co_await start();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Re-armed after each tick, so the period is `options_.tick` plus the time the tick took.
    timer.expires_after(options_.tick);
    co_await timer.async_wait(asio::use_awaitable);
    co_await tick();
  }
}

asio::awaitable<void> usage_task(std::shared_ptr<App> app, std::shared_ptr<UsageState> state, BackendEnv env,
                                 UsageOptions options) {
  // The task object lives in this coroutine's frame for as long as run lasts.
  UsageTask task(std::move(app), std::move(state), std::move(env), std::move(options));
  co_await task.run();
}

}  // namespace rvpn
