/*
 * Tracks the open screen visit in the `VisitState` slot and reports it. `visit_start` opens a
 * visit with a fresh sid and "home" as its first tab, `track` and `mark_vpn` change it while it is
 * open, and `visit_end` takes it out of the slot. Both ends hand a `VisitRecord` to `send_visit`,
 * which reads the account and mode, then spawns `post_visit` as a task of its own. The spawn_
 * functions run start and end as separate tasks on the slot of the installed `BackendClient`.
 */
#include "backend/visits.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "backend/backend_api.h"
#include "backend/backend_client.h"
#include "engine/engine.h"
#include "random.h"
#include "text.h"
#include "version.h"

namespace rvpn {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<void> VisitState::track(std::string tab) {
  auto held = co_await slot.lock();
  if (!held->has_value()) co_return;
  Visit& v = **held;
  // A tap counts even when the name is already kept or the list is full.
  v.taps += 1u;
  // Names already kept are not added again, and once 20 are held every further new name is
  // dropped.
  if (v.tabs.size() < kMaxVisitTabs && std::find(v.tabs.begin(), v.tabs.end(), tab) == v.tabs.end())
    v.tabs.push_back(std::move(tab));
}

asio::awaitable<void> VisitState::mark_vpn() {
  auto held = co_await slot.lock();
  if (held->has_value()) (*held)->vpn = true;
}

json visit_body(const VisitRecord& record, std::string_view mode, std::string_view os, std::string_view token,
                std::string_view sub_url) {
  json body = json::object();
  body["mode"] = std::string(mode);
  body["os"] = json_text(os);
  body["seconds"] = record.seconds;
  body["sid"] = record.sid;
  body["sub_url"] = json_text(token.empty() ? sub_url : std::string_view());
  body["tabs"] = json_text_list(record.tabs);
  body["taps"] = record.taps;
  body["version"] = std::string(kAppVersion);
  body["vpn"] = record.vpn;
  return body;
}

asio::awaitable<void> visit_start(App& app, VisitState& visits, BackendEnv env) {
  VisitRecord record;
  {
    auto held = co_await visits.slot.lock();
    // An already open visit is left as it is, and no record is sent.
    if (held->has_value()) co_return;
    Visit v;
    v.sid = random_hex(16);
    v.tabs = {"home"};
    v.started = visits.monotonic();
    record.sid = v.sid;
    // The first record carries only the sid and tabs; seconds, taps and vpn keep their zero
    // defaults.
    record.tabs = v.tabs;
    *held = std::move(v);
  }
  auto sending = send_visit(app, std::move(env), std::move(record));
  co_await std::move(sending);
}

asio::awaitable<void> visit_end(App& app, VisitState& visits, BackendEnv env) {
  std::optional<Visit> ended;
  {
    auto held = co_await visits.slot.lock();
    // The visit is taken out and the slot emptied in one locked step, so of two concurrent ends
    // only one sends a record.
    ended = std::exchange(*held, std::nullopt);
  }
  if (!ended) co_return;
  const auto length = visits.monotonic() - ended->started;
  VisitRecord record;
  record.sid = std::move(ended->sid);
  record.tabs = std::move(ended->tabs);
  record.seconds = static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(length).count(), 0));
  record.taps = ended->taps;
  record.vpn = ended->vpn;
  auto sending = send_visit(app, std::move(env), std::move(record));
  co_await std::move(sending);
}

asio::awaitable<void> send_visit(App& app, BackendEnv env, VisitRecord record) {
  Account account;
  {
    auto held = co_await app.account.read();
    // Copied so the account lock is not held across the rest.
    account = *held;
  }
  // Without a subscription link nothing is sent, for start and end records alike.
  if (account.sub_url.empty()) co_return;
  Mode mode = Mode::tun;
  {
    // The mode comes from the settings alone, not from the connection.
    auto settings = co_await app.settings.read();
    mode = settings->mode;
  }
  const std::string os = env.device ? env.device().os_name : std::string();
  json body = visit_body(record, to_text(mode), os, account.token, account.sub_url);
  const auto ex = co_await asio::this_coro::executor;
  // The token, body, client handle and origin are moved into post_visit's own frame, so the
  // request can outlive this call, which returns at once.
  spawn_task(ex, post_visit(std::move(account.token), std::move(body), app.http, std::move(env.origin)));
}

asio::awaitable<void> post_visit(std::string token, json body, std::shared_ptr<HttpClient> http,
                                 std::string origin) {
  ApiRequest request;
  request.method = "POST";
  request.path = "/app/api/desktop/visit";
  request.token = std::move(token);
  request.body = std::move(body);
  auto posting = api_request(*http, std::move(origin), std::move(request));
  const Result<json> dropped = co_await std::move(posting);
}

void spawn_visit_start(const asio::any_io_executor& ex, std::shared_ptr<App> app) {
  // The App pointer is a parameter rather than a capture, so it lives in the coroutine frame until
  // the task ends.
  spawn_task(ex, [](std::shared_ptr<App> a) -> asio::awaitable<void> {
    // Any other Backend implementation leaves the visits untouched.
    if (auto* client = dynamic_cast<BackendClient*>(&a->backend())) {
      auto starting = visit_start(*a, client->visits(), client->env());
      co_await std::move(starting);
    }
  }(std::move(app)));
}

void spawn_visit_end(const asio::any_io_executor& ex, std::shared_ptr<App> app) {
  spawn_task(ex, [](std::shared_ptr<App> a) -> asio::awaitable<void> {
    if (auto* client = dynamic_cast<BackendClient*>(&a->backend())) {
      auto ending = visit_end(*a, client->visits(), client->env());
      co_await std::move(ending);
    }
  }(std::move(app)));
}

}  // namespace rvpn
