// The page's `send_report`: the last diagnostics answer, the tail of the proxy core's log and a
// summary of the client's state, sent to the back end. The body may carry the subscription link:
// it goes only to the back end's origin and is never logged.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "records.h"
#include "result.h"

namespace rvpn {

class App;

// The report carries at most this many characters (code points) of the core's log.
inline constexpr std::size_t kReportLogChars = 20000;

// The last `count` code points of valid UTF-8 `text` (all of it when shorter).
std::string last_code_points(std::string_view text, std::size_t count);

// The tail of the core log file at `path` for the report: "" when the file is missing, unreadable
// or not valid UTF-8 as a whole. Reads the file in pieces and keeps only the tail in memory.
std::string core_log_tail(const std::filesystem::path& path, std::size_t count = kReportLogChars);

// The settings summary of the report: filter mode and program count, never the program names.
nlohmann::json report_settings_summary(const Settings& settings);

// Builds the report and posts it to "/app/api/desktop/report" on `origin` with the account's token
// (none when it is empty). Gives the back end's answer or its error text unchanged. In TUN mode the
// log comes from the service (`Log`), in proxy mode from core.log in the data directory; a log that
// cannot be had is sent empty.
boost::asio::awaitable<Result<nlohmann::json>> send_report(App& app, nlohmann::json diag, std::string origin);

}  // namespace rvpn
