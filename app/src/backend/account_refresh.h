// Account and subscription refresh: the account's link from the back end (messenger sign-ins), the
// subscription download, and what the state object and the state files keep of both.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "backend/backend_env.h"
#include "engine/backend_port.h"
#include "engine/engine.h"
#include "result.h"

namespace rvpn {

// Writes the held account as account.json (owner-only, through a temporary file), holding the
// account's read lock meanwhile. Failures are dropped.
boost::asio::awaitable<void> save_account(App& app);

// Asks the back end for the account's link when a token is held ("unauthorized" forgets the token),
// then downloads the subscription: on success the servers and the subscription record replace the
// held ones, are saved and broadcast; on failure only the subscription's `problem` changes (in memory,
// broadcast when it changed) and the error text is returned. "Сначала войдите" without a link. Takes
// each lock alone and none across a request.
boost::asio::awaitable<Result<void>> refresh_account(App& app, BackendEnv env = {});

}  // namespace rvpn
