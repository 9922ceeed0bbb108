// Links that leave the program (the page's `open_url`, the messenger sign-in) and the address of
// the back end's mini-app that the page loads in its frames.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "result.h"

namespace rvpn {

class App;

inline constexpr std::string_view kBadLinkText = "Недопустимая ссылка";
// Longest link handed to the system's opener.
inline constexpr std::size_t kMaxLinkBytes = 8192;

// Hands an admitted link to the desktop's default handler for its scheme; fails with the handler's
// own text. Never given to a shell.
using LinkOpener = std::function<Result<void>(const std::string& url)>;

// True for a link that may leave the program: it begins (case-sensitive) with "https://", "tg://"
// or "http://", is at most kMaxLinkBytes long, consists only of the characters a URI may hold (no
// control character, no space, percent signs followed by two hex digits) and, for http and https,
// names a host.
bool is_admitted_link(std::string_view url);

// Opens `url` through `opener` when it is admitted; kBadLinkText otherwise (nothing is opened).
Result<void> open_external_link(const LinkOpener& opener, const std::string& url);

// Only the ASCII letters and digits of `s`, in order.
std::string ascii_alnum_only(std::string_view s);

// "{origin}/app/?desktop=1&tab={tab}&theme={theme}&v={version}#token={token}" with tab and theme
// cut to their ASCII letters and digits; the token travels in the fragment, never to a server log.
std::string miniapp_address(std::string_view origin, std::string_view tab, std::string_view theme,
                            std::string_view token);

// The page's `miniapp_url`: the address above for the account's token (read under a short lock).
boost::asio::awaitable<std::string> miniapp_url(App& app, std::string tab, std::string theme,
                                                std::string origin);

}  // namespace rvpn
