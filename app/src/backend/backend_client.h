// The back-end client behind the engine's Backend interface: before every connect the account and
// subscription, then the routing rules and rule sets, are refreshed from the back end; a connect's
// outcome is counted in the usage record and marks the open visit; a disconnect of an active
// connection sends the usage report. Set-up installs it on the state object; tests install it with
// their own origin and CA.
//
// It owns the process-wide records of the back-end client (usage counters, the open visit, the
// update cache); it lives as long as the state object that holds it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "backend/backend_env.h"
#include "backend/update_check.h"
#include "backend/update_install.h"
#include "backend/usage.h"
#include "backend/visits.h"
#include "engine/backend_port.h"

namespace rvpn {

class BackendClient : public Backend {
 public:
  explicit BackendClient(
      BackendEnv env = {}, UsageOptions usage = {},
      VisitState::Clock visit_clock = [] { return std::chrono::steady_clock::now(); });

  boost::asio::awaitable<Result<void>> refresh_account(App& app) override;
  boost::asio::awaitable<void> refresh_routing(App& app, bool force) override;
  boost::asio::awaitable<void> count_connect() override;
  boost::asio::awaitable<void> count_fail() override;
  boost::asio::awaitable<void> mark_visit_vpn() override;
  boost::asio::awaitable<void> send_usage_now(App& app) override;

  // The forced report before exit, given up after the flush limit.
  boost::asio::awaitable<void> flush_usage(App& app);

  const BackendEnv& env() const { return env_; }
  const UsageOptions& usage_options() const { return usage_options_; }
  const std::shared_ptr<UsageState>& usage() const { return usage_; }
  VisitState& visits() { return *visits_; }
  const std::shared_ptr<UpdateState>& updates() const { return updates_; }
  InstallFlag& install_flag() { return install_flag_; }

 private:
  BackendEnv env_;
  UsageOptions usage_options_;
  std::shared_ptr<UsageState> usage_ = std::make_shared<UsageState>();
  std::shared_ptr<VisitState> visits_;
  std::shared_ptr<UpdateState> updates_ = std::make_shared<UpdateState>();
  InstallFlag install_flag_;
};

}  // namespace rvpn
