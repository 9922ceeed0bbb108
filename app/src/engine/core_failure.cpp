/*
 * Builds the text shown when the proxy core fails to start. The first log line that
 * core::is_failure_log_line accepts is made valid UTF-8 and trimmed of Unicode white space through
 * ICU. The failure text and that line are then lower-cased together, and the advice is chosen by
 * substring matches.
 */
#include "engine/core_failure.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core_interface.h"
#include "text.h"

namespace rvpn {
namespace {

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string trim_unicode_space(std::string_view line) {
  const icu::UnicodeString u = from_utf8(line);
  int32_t begin = 0;
  int32_t end = u.length();
  while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    const int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  return to_utf8(u.tempSubStringBetween(begin, end));
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

std::string pick_failure_line(std::string_view log) {
  while (!log.empty()) {
    const auto lf = log.find('\n');
    std::string_view line = log.substr(0, lf);
    log = lf == std::string_view::npos ? std::string_view{} : log.substr(lf + 1);
    // Drops the '\r' of a CRLF ending; a last line with no '\n' keeps it here, and trimming
    // removes it.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (core::is_failure_log_line(line)) return trim_unicode_space(to_valid_utf8(line));
  }
  return {};
}

std::string core_start_error_text(std::string_view failure, std::string_view log) {
  const std::string fail = to_valid_utf8(failure);
  const std::string line = pick_failure_line(log);
  std::string hay;
  // Root-locale lower-casing keeps the matching independent of the user's locale.
  from_utf8(fail + " " + line).toLower(icu::Locale::getRoot()).toUTF8String(hay);

  std::string_view advice = kAdviceGeneric;
  // Port-in-use is tested first, so it wins when the text also mentions TUN.
  if (contains(hay, "address already in use") || contains(hay, "only one usage of each socket address")) {
    advice = kAdvicePortInUse;
  } else if (contains(hay, "wintun") ||
             (contains(hay, "tun") && (contains(hay, "access is denied") || contains(hay, "configure")))) {
    advice = kAdviceTun;
  }
  std::string out(advice);
  out += '\n';
  out += fail;
  if (!line.empty()) out += ": " + line;
  return out;
}

}  // namespace rvpn
