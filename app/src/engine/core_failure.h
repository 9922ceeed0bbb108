// The two-line text shown when the proxy core fails to start: one line of advice, then the technical
// cause taken from the short failure text and the core's log.
#pragma once

#include <string>
#include <string_view>

namespace rvpn {

inline constexpr std::string_view kAdvicePortInUse =
    "Не удалось запустить VPN: порт занят другой программой. Закройте другие VPN и попробуйте снова.";
inline constexpr std::string_view kAdviceTun =
    "Не удалось включить режим TUN: возможно, мешает другой VPN. Закройте его или выберите режим «Прокси» в "
    "настройках.";
inline constexpr std::string_view kAdviceGeneric =
    "Не удалось запустить VPN. Нажмите «Не работает?» — проверим и отправим журнал в поддержку.";

// The first line of `log` holding "FATAL" or "ERROR" (exact capitals), without its line end and
// trimmed of Unicode white space; empty when there is none.
std::string pick_failure_line(std::string_view log);

// "<advice>\n<failure>" or "<advice>\n<failure>: <log line>". The advice is chosen from the
// lower-cased failure text and log line. Ill-formed UTF-8 in either input comes out as U+FFFD, so
// the result can always be printed as JSON.
std::string core_start_error_text(std::string_view failure, std::string_view log);

}  // namespace rvpn
