// The page's `share_link`: the subscription link with its QR code, for connecting another device.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "result.h"

namespace rvpn {

class App;

inline constexpr std::string_view kNoShareLinkText =
    "Ссылка подписки ещё не загрузилась. Попробуйте через минуту.";

// {"qr": SVG text, "url": the link as stored}; kNoShareLinkText without a link, "QR-код: {reason}"
// when the link cannot be encoded. The account lock is released before the code is computed.
boost::asio::awaitable<Result<nlohmann::json>> share_link(App& app);

// The same for a link already read.
Result<nlohmann::json> share_answer(const std::string& url);

}  // namespace rvpn
