/*
 * Runs the periodic refresh loop and the subscription expiry reminder. HourlyRefresh::run calls
 * pass and then sleeps for options_.pass, with no exit. pass runs a cycle (account refresh,
 * routing refresh, reminder) whenever the pass counter is a multiple of passes_per_cycle; the
 * counter starts at 0, so the first cycle runs at once. The reminder turns the subscription's end
 * into days left and, for 1 to 3 days, notifies at most once per local date, tracked by a marker
 * file in the data directory.
 */
#include "backend/hourly_refresh.h"

#include <limits>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/engine.h"
#include "state_files.h"
#include "text.h"

namespace rvpn {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kDay = 86400;
// The marker holds ten bytes; a bigger file cannot match.
constexpr std::size_t kMaxMarkerBytes = 4096;

std::string read_marker(const std::filesystem::path& path) {
  auto text = read_file_bounded(path, kMaxMarkerBytes);
  // A missing, oversized or non-UTF-8 marker reads as empty text, and that empty text is what gets
  // compared with today's date.
  if (!text || !is_valid_utf8(*text)) return {};
  return std::move(*text);
}

// Written like every state file (the data directory made first, owner-only, never through a FIFO or
// a link in its place); a failure is dropped.
void write_marker(const std::filesystem::path& path, const std::string& day) {
  if (!ensure_private_dir(path.parent_path())) return;
  (void)write_text_atomic(path.parent_path(), path.filename().string(), day);
}

}  // namespace

std::optional<std::int64_t> days_left(std::uint64_t expire, std::int64_t now) {
  if (expire == 0) return std::nullopt;
  constexpr std::uint64_t kDayU = kDay;
  // Rounds up: 90000 seconds gives 1 + 1 = 2 days, while exactly 86400 gives 1.
  auto ceil_days = [](std::uint64_t secs) {
    return static_cast<std::int64_t>(secs / kDayU + (secs % kDayU != 0 ? 1 : 0));  // below 2^49
  };
  // Unsigned magnitudes throughout, so that no pair of 64-bit values can overflow.
  if (now < 0) {
    // Negating now + 1 avoids negating the smallest int64: for now = -5 this gives 4 + 1 = 5.
    const std::uint64_t behind = static_cast<std::uint64_t>(-(now + 1)) + 1;  // |now|, up to 2^63
    // When expire plus the magnitude would exceed 2^64 - 1, the count saturates at the ceiling for
    // the largest value.
    if (expire > std::numeric_limits<std::uint64_t>::max() - behind)
      return ceil_days(std::numeric_limits<std::uint64_t>::max());
    return ceil_days(expire + behind);
  }
  const auto at = static_cast<std::uint64_t>(now);
  // When expire equals now, the ended branch runs and gives 0. An end of 1000 with now at 1000 +
  // 172805 gives 172805 / 86400 = 2, so -2.
  if (expire > at) return ceil_days(expire - at);
  // Ended: the division truncates towards zero, which is the ceiling of a negative quotient.
  return -static_cast<std::int64_t>((at - expire) / kDayU);
}

std::optional<std::string> expiry_body(std::int64_t days) {
  if (days == 1) return std::string("Остался последний день. Продлите, чтобы VPN не выключился.");
  if (days == 2 || days == 3)
    return "Осталось " + std::to_string(days) + " дня. Продлите, чтобы VPN не выключился.";
  return std::nullopt;
}

asio::awaitable<void> expiry_reminder(App& app) {
  std::uint64_t expire = 0;
  {
    auto sub = co_await app.sub.read();
    expire = sub->info.expire;
  }
  const auto now = app.clock();
  const std::int64_t now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto days = days_left(expire, now_secs);
  if (!days) co_return;
  const auto body = expiry_body(*days);
  if (!body) co_return;

  // The marker is written before the notifications setting is read, so a day with notifications
  // off still counts as reminded.
  const std::string today = local_date(now).day;
  const auto marker = app.data_dir / kExpiryMarker;
  if (read_marker(marker) == today) co_return;
  write_marker(marker, today);

  bool notifications = false;
  {
    auto settings = co_await app.settings.read();
    notifications = settings->notifications;
  }
  notify_user(app.handle.get(), notifications, kExpiryTitle, *body);
}

HourlyRefresh::HourlyRefresh(std::shared_ptr<App> app, HourlyOptions options)
    : app_(std::move(app)), options_(options) {}

asio::awaitable<void> HourlyRefresh::pass() {
  // A passes_per_cycle of 0 is treated as 1, a cycle every pass, which avoids a modulo by zero.
  // With 60 and the default 60 s pass, cycles run at passes 0, 60 and 120, once an hour.
  const std::uint64_t every = options_.passes_per_cycle == 0 ? 1 : options_.passes_per_cycle;
  if (passes_ % every == 0) {
    auto refreshing = app_->backend().refresh_account(*app_);
    // The account refresh's error is dropped, and the routing refresh and reminder still run after
    // it.
    const Result<void> dropped = co_await std::move(refreshing);
    auto routing = app_->backend().refresh_routing(*app_, false);
    co_await std::move(routing);
    auto reminding = expiry_reminder(*app_);
    co_await std::move(reminding);
  }
  ++passes_;
}

asio::awaitable<void> HourlyRefresh::run() {
  // The timer uses the coroutine's own executor; the loop never returns.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await pass();
    timer.expires_after(options_.pass);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> hourly_refresh(std::shared_ptr<App> app, HourlyOptions options) {
  // task lives in this coroutine's frame, so its App pointer keeps the state object alive while
  // the loop runs.
  HourlyRefresh task(std::move(app), options);
  co_await task.run();
}

}  // namespace rvpn
