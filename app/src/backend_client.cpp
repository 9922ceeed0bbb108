#include "backend_client.h"

#include <utility>

#include "account_refresh.h"
#include "routing_refresh.h"

namespace rvpn {

BackendClient::BackendClient(BackendEnv env) : env_(std::move(env)) {}

boost::asio::awaitable<Result<void>> BackendClient::refresh_account(App& app) {
  // The free function copies the environment into its own frame.
  return ::rvpn::refresh_account(app, env_);
}

boost::asio::awaitable<void> BackendClient::refresh_routing(App& app, bool force) {
  return ::rvpn::refresh_routing(app, force, env_);
}

}  // namespace rvpn
