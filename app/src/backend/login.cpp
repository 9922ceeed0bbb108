/*
 * Signs in by subscription link or through the messenger bot, and signs out, updating the account,
 * servers and subscription held in App and in the state files. login_telegram asks for a code and
 * bot link, opens the link, spawns login_poller on a new strand and returns. The poller holds its
 * own copies of the code, the App pointer, the shell and the environment, so it outlives the
 * command. On an "ok" status it stores and saves the account, runs refresh_account to fetch the
 * subscription, then broadcasts.
 */
#include "backend/login.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "backend/account_refresh.h"
#include "backend/backend_api.h"
#include "backend/subscription_fetch.h"
#include "state_files.h"
#include "text.h"
#include "unicode_text.h"

namespace rvpn {
namespace {

// Gives empty text for a non-object, a missing key or a non-string value, so a malformed poll
// answer yields an empty status.
std::string text_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike text_member, this tells a missing value from an empty string: a code of "" is still
// accepted.
std::optional<std::string> optional_text_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void emit_login_failed(App& app) {
  // Nothing is emitted when no handle is attached.
  if (app.handle) app.handle->emit_event("login-failed", nlohmann::json(std::string(kLoginNotConfirmedText)));
}

}  // namespace

boost::asio::awaitable<Result<void>> login_link(App& app, std::string url, BackendEnv env) {
  const std::string link(trim_unicode_space(url));
  auto fetching = fetch_subscription(*app.http, link, env.device(), unix_seconds(app.clock()));
  Result<Subscription> fetched = co_await std::move(fetching);
  if (!fetched) co_return make_error(fetched.error());
  Subscription sub = std::move(fetched).value();

  // Reached only after a successful download, so a bad link leaves the current account, servers
  // and subscription as they were.
  Account by_link{"", link, "", "link"};
  *co_await app.account.write() = std::move(by_link);
  save_servers(app.data_dir, sub.servers);
  save_sub_info(app.data_dir, sub.info);
  *co_await app.servers.write() = std::move(sub.servers);
  *co_await app.sub.write() = std::move(sub.info);
  // The write lock from the assignment above was released at the end of that statement, so
  // save_account can take its read lock.
  co_await save_account(app);
  co_await app.emit_state();
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> login_telegram(std::shared_ptr<App> app, LoginShell shell,
                                                    BackendEnv env) {
  const DeviceInfo device = env.device();
  nlohmann::json body = {{"device", device.computer}, {"os", device.os_name}};
  ApiRequest req{"POST", "/app/api/desktop/login", "", std::move(body)};
  auto asking = api_request(*app->http, env.origin, std::move(req));
  Result<nlohmann::json> answer = co_await std::move(asking);
  if (!answer) {
    // Any error text holding "404" is taken to mean the feature is off, including the status text
    // api_request builds for that code.
    if (answer.error().find("404") != std::string::npos)
      co_return make_error("Вход через Telegram на сервере пока не включён. Войдите по ссылке подписки.");
    co_return make_error(answer.error());
  }
  std::optional<std::string> code = optional_text_member(*answer, "code");
  if (!code) co_return make_error("Сервер не дал код входа");
  std::optional<std::string> bot_url = optional_text_member(*answer, "bot_url");
  if (!bot_url) co_return make_error("Сервер не дал ссылку на бота");

  // A failed open returns its text, and no polling is started.
  if (Result<void> opened = shell.open_link(*bot_url); !opened) co_return make_error(opened.error());

  // A task of its own, on a strand of its own, outliving this command.
  auto ex = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  spawn_detached(ex, [code = std::move(*code), app = std::move(app), shell = std::move(shell),
                      env = std::move(env)]() mutable {
    return login_poller(std::move(code), std::move(app), std::move(shell), std::move(env));
  });
  co_return Result<void>{};
}

boost::asio::awaitable<void> login_poller(std::string code, std::shared_ptr<App> app, LoginShell shell,
                                          BackendEnv env) {
  // One path segment whatever the code holds: an ordinary code comes out unchanged.
  const std::string path = "/app/api/desktop/login/" + percent_encode(code);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Each poll waits first, so the first request goes out one period after the start. With the
  // defaults, 150 polls at 2 s give up after about 300 s plus request time.
  for (int polls = 0; polls < env.login_poll_limit; ++polls) {
    timer.expires_after(env.login_poll_period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    ApiRequest req{"GET", path, "", {}};
    auto asking = api_request(*app->http, env.origin, std::move(req));
    Result<nlohmann::json> answer = co_await std::move(asking);
    // A failed request uses up one poll; only "denied" or "expired" end the loop early.
    if (!answer) continue;
    const std::string status = text_member(*answer, "status");
    if (status == "denied" || status == "expired") break;
    if (status != "ok") continue;

    // Missing members become empty strings, and the account is stored even with an empty token.
    Account signed_in{text_member(*answer, "token"), text_member(*answer, "sub_url"),
                      text_member(*answer, "name"), "telegram"};
    *co_await app->account.write() = std::move(signed_in);
    co_await save_account(*app);
    // refresh_account reads the token and link just stored and downloads the subscription. Its
    // error is ignored, so the sign-in stands even when the download fails.
    auto refreshing = refresh_account(*app, env);
    (void)co_await std::move(refreshing);
    co_await app->emit_state();
    // show_main_window is called only when it is set.
    if (shell.show_main_window) shell.show_main_window();
    co_return;
  }
  // Reached after "denied", "expired" or the poll limit.
  emit_login_failed(*app);
}

boost::asio::awaitable<void> logout(App& app, std::function<boost::asio::awaitable<void>()> disconnect,
                                    BackendEnv env) {
  // Disconnecting comes first, while the account is still held.
  if (disconnect) co_await disconnect();
  std::string token = (co_await app.account.read())->token;
  if (!token.empty()) {
    // The back end's answer, including any error, does not stop the sign-out.
    ApiRequest req{"POST", "/app/api/desktop/logout", std::move(token), {}};
    auto telling = api_request(*app.http, env.origin, std::move(req));
    (void)co_await std::move(telling);
  }
  // A default Account replaces the held one; the subscription record in app.sub is left as it is.
  Account signed_out;
  *co_await app.account.write() = std::move(signed_out);
  (co_await app.servers.write())->clear();
  co_await save_account(app);
  // The empty list exactly as "[]", through a temporary file like every state file.
  if (ensure_private_dir(app.data_dir)) (void)write_text_atomic(app.data_dir, "servers.json", "[]");
  // The broadcast follows both saves; a failed servers.json write is dropped, and no error is
  // returned.
  co_await app.emit_state();
}

}  // namespace rvpn
