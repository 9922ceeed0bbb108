// The back-end client behind the engine's Backend interface: before every connect the account and
// subscription, then the routing rules and rule sets, are refreshed from the back end. Set-up
// installs it on the state object; tests install it with their own origin and CA.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "backend_env.h"
#include "backend_port.h"

namespace rvpn {

class BackendClient : public Backend {
 public:
  explicit BackendClient(BackendEnv env = {});

  boost::asio::awaitable<Result<void>> refresh_account(App& app) override;
  boost::asio::awaitable<void> refresh_routing(App& app, bool force) override;

  const BackendEnv& env() const { return env_; }

 private:
  BackendEnv env_;
};

}  // namespace rvpn
