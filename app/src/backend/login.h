// Sign-in by subscription link, sign-in through the messenger bot (with its poll task) and sign-out.
// The page's commands call these; each answers success (null for the page) or the user's error text.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/backend_env.h"
#include "engine/engine.h"
#include "result.h"

namespace rvpn {

// The shell's services a messenger sign-in needs.
struct LoginShell {
  // Opens a link with the system's opener, or fails with a text for the page.
  std::function<Result<void>(const std::string& url)> open_link;
  // Shows, unminimises and focuses the main window (no tab chosen).
  std::function<void()> show_main_window;
};

// The text of the event "login-failed" when a messenger sign-in ends unconfirmed.
inline constexpr std::string_view kLoginNotConfirmedText = "Вход не подтверждён. Попробуйте ещё раз.";

// Downloads the trimmed link; on success it becomes the account (by link, no token, no name) with the
// downloaded servers and subscription, all saved and broadcast. On failure nothing changes.
boost::asio::awaitable<Result<void>> login_link(App& app, std::string url, BackendEnv env = {});

// Asks the back end for a sign-in code and bot link, opens the link and starts `login_poller` as a
// task of its own (not awaited).
boost::asio::awaitable<Result<void>> login_telegram(std::shared_ptr<App> app, LoginShell shell,
                                                    BackendEnv env = {});

// Polls the sign-in code every `env.login_poll_period` until the back end answers "ok" (the account is
// stored, refreshed and broadcast and the window shown), "denied" or "expired", or the poll limit is
// reached (both send "login-failed"). Nothing stops it from outside.
boost::asio::awaitable<void> login_poller(std::string code, std::shared_ptr<App> app, LoginShell shell,
                                          BackendEnv env);

// Disconnects (through `disconnect`), tells the back end when a token is held (outcome ignored), then
// forgets the account and the server list, saves both and broadcasts. The subscription record stays.
boost::asio::awaitable<void> logout(App& app, std::function<boost::asio::awaitable<void>()> disconnect,
                                    BackendEnv env = {});

}  // namespace rvpn
