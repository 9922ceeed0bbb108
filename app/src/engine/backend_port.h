// What a connect needs of the back-end client: the account and routing refresh before it builds
// the configuration, the usage counters and the visit flag after it, and the usage report after a
// disconnect. The back-end module installs its implementation on the state object at set-up; the
// default changes nothing and succeeds, so a connect goes on with the cached servers.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "result.h"

namespace rvpn {

class App;

class Backend {
 public:
  virtual ~Backend() = default;

  // Refreshes account, subscription and servers; success, or the failure text of the refresh.
  // On failure App::servers is unchanged.
  virtual boost::asio::awaitable<Result<void>> refresh_account(App& app);
  // Refreshes the routing rules and rule-set files; every failure inside is dropped.
  virtual boost::asio::awaitable<void> refresh_routing(App& app, bool force);
  // Usage counters: one successful fresh connect, one failed connect. Nothing while no usage
  // record exists.
  virtual boost::asio::awaitable<void> count_connect();
  virtual boost::asio::awaitable<void> count_fail();
  // Marks the open visit, if any, as having had a connection.
  virtual boost::asio::awaitable<void> mark_visit_vpn();
  // Sends the usage report now (forced), awaited by a disconnect of an active connection.
  virtual boost::asio::awaitable<void> send_usage_now(App& app);
};

// True when a refresh failure is the subscription's own verdict, which stops a connect even with
// cached servers: "Достигнут лимит устройств" exactly, or a text beginning with "Подписка не найдена"
// or "В подписке нет серверов".
bool is_subscription_error(std::string_view text);

}  // namespace rvpn
