// The hourly refresh: one long-lived task that keeps account, subscription and routing rules fresh
// while the client runs and, at most once per local day, reminds the user that the subscription
// ends within three days.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace rvpn {

class App;

// The marker file that holds the local date ("%Y-%m-%d", no line end) of the last reminder.
inline constexpr std::string_view kExpiryMarker = "expiry-notified";
inline constexpr std::string_view kExpiryTitle = "Подписка скоро закончится";

// Whole days left until `expire` (Unix seconds) from `now`, rounded up; none when `expire` is 0
// (no end known). Exact for every pair of values: far-future ends give large counts, ended
// subscriptions zero or less.
std::optional<std::int64_t> days_left(std::uint64_t expire, std::int64_t now);
// The reminder's body for 1, 2 or 3 days left; none for any other count.
std::optional<std::string> expiry_body(std::int64_t days);

// Reminds once per local day while 1 to 3 days are left: writes the marker (whatever the
// notifications setting says), then shows the notice when notifications are on.
boost::asio::awaitable<void> expiry_reminder(App& app);

struct HourlyOptions {
  // One pass: the loop's sleep.
  std::chrono::milliseconds pass{60000};
  // A refresh cycle runs in every pass whose number is a multiple of this.
  std::uint64_t passes_per_cycle = 60;
};

class HourlyRefresh {
 public:
  HourlyRefresh(std::shared_ptr<App> app, HourlyOptions options = {});

  // One turn of the loop without its sleep: the refresh cycle when due, then the counter moves on.
  boost::asio::awaitable<void> pass();
  // pass, then sleep, for ever.
  boost::asio::awaitable<void> run();
  std::uint64_t passes() const { return passes_; }

 private:
  std::shared_ptr<App> app_;
  HourlyOptions options_;
  std::uint64_t passes_ = 0;
};

// The task body that set-up starts once.
boost::asio::awaitable<void> hourly_refresh(std::shared_ptr<App> app, HourlyOptions options = {});

}  // namespace rvpn
