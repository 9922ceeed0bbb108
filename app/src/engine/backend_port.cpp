/*
 * Default Backend bodies: each coroutine finishes at once without touching the App, and
 * refresh_account returns an empty Result, which a connect reads as success and goes on.
 */
#include "engine/backend_port.h"

namespace rvpn {

boost::asio::awaitable<Result<void>> Backend::refresh_account(App&) {
  co_return Result<void>{};
}
boost::asio::awaitable<void> Backend::refresh_routing(App&, bool) {
  co_return;
}
boost::asio::awaitable<void> Backend::count_connect() {
  co_return;
}
boost::asio::awaitable<void> Backend::count_fail() {
  co_return;
}
boost::asio::awaitable<void> Backend::mark_visit_vpn() {
  co_return;
}
boost::asio::awaitable<void> Backend::send_usage_now(App&) {
  co_return;
}

// Only the first text must match whole; the other two also match when more text follows them, such
// as a second line of detail.
bool is_subscription_error(std::string_view text) {
  return text == "Достигнут лимит устройств" || text.starts_with("Подписка не найдена") ||
         text.starts_with("В подписке нет серверов");
}

}  // namespace rvpn
