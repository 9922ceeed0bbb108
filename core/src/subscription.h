// What a subscription answer means, without the download: the body as link text (plain or base64),
// the servers it lists with the placeholders split off, the quota header and the title header. Pure
// functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"
#include "result.h"

namespace rvpn {

// The subscription errors that make connecting pointless (the connect and the page react to them).
inline constexpr std::string_view kDeviceLimitText = "Достигнут лимит устройств";
inline constexpr std::string_view kSubscriptionNotFoundText = "Подписка не найдена. Проверьте ссылку.";
inline constexpr std::string_view kNoServersText = "В подписке нет серверов. Возможно, она закончилась.";

// The body as link text: a UTF-8 byte-order mark at the start is dropped, the bytes are read as UTF-8
// (bad sequences become U+FFFD) and trimmed; a text holding "://" is the link text itself, anything
// else is base64 with all white space removed (standard or URL-safe alphabet, padded or not), empty
// when no variant decodes.
std::string subscription_link_text(std::string_view body);

// Link text to servers with unique keys (placeholders included; they take part in the numbering).
std::vector<Server> parse_subscription_body(std::string_view body);

// The most links a downloaded subscription may hold. Every link costs a record several times its
// text, and the list must fit the size the server list file is read back with.
inline constexpr std::size_t kMaxSubscriptionLinks = 20000;
inline constexpr std::string_view kTooManyServersText = "В подписке слишком много серверов.";

// The same, none when the link text holds more than `max_links` links (lines holding "vless://",
// counted before any is parsed, so a huge list costs no memory).
std::optional<std::vector<Server>> parse_subscription_body_within(std::string_view body,
                                                                  std::size_t max_links);

// The real servers of a parsed list, or the error its placeholders stand for: the device limit, an
// ended subscription, or the first placeholder's own name.
Result<std::vector<Server>> real_servers(std::vector<Server> parsed);

// The "subscription-userinfo" header ("upload=1; download=2; total=3; expire=4"); zeros for what is
// missing or unreadable, all zeros for a value with a byte outside printable ASCII and tab.
UserInfo parse_subscription_userinfo(std::optional<std::string_view> header);

// The "profile-title" header: the value as it is, or "base64:" and the base64 of a UTF-8 text;
// empty when missing, empty, not printable ASCII or not canonical base64.
std::string parse_profile_title(std::optional<std::string_view> header);

}  // namespace rvpn
