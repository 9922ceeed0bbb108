// What the user reads of an HTTP exchange, and what may go out in one: the wording of a failed
// request, the status line of a status, and the check on a header value.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.h"

namespace rvpn {

// The Russian text the user sees for a failed request: a time-out first, then a failure to
// establish the connection (TLS included), else "Ошибка сети: " and the library's description.
std::string network_error_text(const HttpError& error);

// The standard reason phrase of an HTTP status, empty for a code without one.
std::string_view http_reason_phrase(long status);
// "502 Bad Gateway"; "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(long status);

// True when `value` may go out as a header value: no control byte (CR, LF, NUL and the rest).
bool is_safe_header_value(std::string_view value);

}  // namespace rvpn
