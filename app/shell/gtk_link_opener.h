// Opening links with the desktop's default handler for their scheme, through GIO.
#pragma once

#include <string>

#include "result.h"

namespace rvpn::shell {

// Starts the default handler of the link's scheme (browser, messenger) with `url`; fails with
// GIO's text. The link goes to the handler as one argument, never through a shell. Any thread.
Result<void> open_with_default_handler(const std::string& url);

}  // namespace rvpn::shell
