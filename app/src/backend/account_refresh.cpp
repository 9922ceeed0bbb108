/*
 * Refreshes the account's subscription link from the back end, then downloads the subscription,
 * keeping the state object and the state files in step. refresh_account first runs
 * refresh_account_link when a token is held, which may clear the token or replace sub_url and
 * name. It then reads sub_url again, so a link just learned is the one downloaded. Each lock on
 * account, servers and sub is taken in a short scope and released before any request is awaited.
 */
#include "backend/account_refresh.h"

#include <chrono>
#include <string>

#include "backend/backend_api.h"
#include "state_files.h"
#include "subscription.h"

namespace rvpn {
namespace {

// Asks the back end for the account behind `token` and applies what it says.
// The answer speaks for the account it was asked for: when a sign-out or a new sign-in has replaced
// that account meanwhile, the answer is dropped.
boost::asio::awaitable<void> refresh_account_link(App& app, const BackendEnv& env, std::string token) {
  ApiRequest req{"GET", "/app/api/desktop/me", token, {}};
  auto asking = api_request(*app.http, env.origin, std::move(req));
  Result<nlohmann::json> me = co_await std::move(asking);
  if (!me) {
    if (me.error() != "unauthorized") co_return;  // any other failure leaves the account as it is
    {
      // save_account takes the account's read lock itself, so it is awaited only after this write
      // scope has ended.
      auto account = co_await app.account.write();
      if (account->token != token) co_return;
      account->token.clear();
    }
    co_await save_account(app);
    co_return;
  }
  const nlohmann::json& answer = *me;
  std::string link, name;
  // A non-object answer, or a missing or non-string member, leaves the text empty; an empty link
  // below leaves the account untouched.
  if (answer.is_object()) {
    if (auto it = answer.find("sub_url"); it != answer.end() && it->is_string())
      link = it->get<std::string>();
    if (auto it = answer.find("name"); it != answer.end() && it->is_string()) name = it->get<std::string>();
  }
  bool changed = false;
  {
    auto account = co_await app.account.write();
    if (account->token != token) co_return;
    // An empty link never overwrites a known one, and the name is stored only together with a
    // changed link. With sub_url "A" held and an answer of sub_url "A" and a new name, changed
    // stays false and the name is not kept.
    if (!link.empty() && link != account->sub_url) {
      account->sub_url = std::move(link);
      account->name = std::move(name);
      changed = true;
    }
  }
  if (changed) co_await save_account(app);
}

}  // namespace

boost::asio::awaitable<void> save_account(App& app) {
  auto account = co_await app.account.read();
  rvpn::save_account(app.data_dir, *account);
}

boost::asio::awaitable<Result<void>> refresh_account(App& app, BackendEnv env) {
  std::string token = (co_await app.account.read())->token;
  if (!token.empty()) {
    auto asking = refresh_account_link(app, env, std::move(token));
    co_await std::move(asking);
  }

  // Read after the link refresh, so a token just cleared as unauthorized still leaves the earlier
  // sub_url to download.
  std::string link = (co_await app.account.read())->sub_url;
  if (link.empty()) co_return make_error("Сначала войдите");

  auto fetching = fetch_subscription(*app.http, std::move(link), env.device(), unix_seconds(app.clock()));
  Result<Subscription> fetched = co_await std::move(fetching);
  if (fetched) {
    Subscription sub = std::move(fetched).value();
    // Files are written before memory is replaced; servers and sub are locked one after the other,
    // so a reader may briefly see new servers with the old subscription record.
    save_servers(app.data_dir, sub.servers);
    save_sub_info(app.data_dir, sub.info);
    *co_await app.servers.write() = std::move(sub.servers);
    *co_await app.sub.write() = std::move(sub.info);
    co_await app.emit_state();
    co_return Result<void>{};
  }

  // Only errors that is_subscription_error recognises become the problem; any other failure sets
  // it to empty, clearing an earlier one. A broadcast follows only when the stored problem
  // differs.
  const std::string problem = is_subscription_error(fetched.error()) ? fetched.error() : std::string();
  const bool same = (co_await app.sub.read())->problem == problem;
  if (!same) {
    (co_await app.sub.write())->problem = problem;
    co_await app.emit_state();
  }
  co_return make_error(fetched.error());
}

}  // namespace rvpn
