/*
 * Implements the engine's Backend interface by forwarding each call to the free functions or the
 * shared records, passing the stored environment and usage options.
 */
#include "backend/backend_client.h"

#include <utility>

#include "backend/account_refresh.h"
#include "backend/routing_refresh.h"

namespace rvpn {

// visits_ is built here because it needs the clock; usage_ and updates_ take their records from
// the member initialisers.
BackendClient::BackendClient(BackendEnv env, UsageOptions usage, VisitState::Clock visit_clock)
    : env_(std::move(env)),
      usage_options_(std::move(usage)),
      visits_(std::make_shared<VisitState>(std::move(visit_clock))) {}

boost::asio::awaitable<Result<void>> BackendClient::refresh_account(App& app) {
  // The free function copies the environment into its own frame.
  return ::rvpn::refresh_account(app, env_);
}

boost::asio::awaitable<void> BackendClient::refresh_routing(App& app, bool force) {
  return ::rvpn::refresh_routing(app, force, env_);
}

boost::asio::awaitable<void> BackendClient::count_connect() {
  return usage_->count_connect();
}

boost::asio::awaitable<void> BackendClient::count_fail() {
  return usage_->count_fail();
}

boost::asio::awaitable<void> BackendClient::mark_visit_vpn() {
  return visits_->mark_vpn();
}

// Both reports read the same usage_ record that count_connect and count_fail update.
boost::asio::awaitable<void> BackendClient::send_usage_now(App& app) {
  return send_usage(app, *usage_, env_, true, usage_options_.request_limit);
}

boost::asio::awaitable<void> BackendClient::flush_usage(App& app) {
  return ::rvpn::flush_usage(app, *usage_, env_, usage_options_.request_limit, usage_options_.flush_limit);
}

}  // namespace rvpn
