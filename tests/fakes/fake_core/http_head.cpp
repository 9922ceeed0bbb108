/*
 * Parses one HTTP/1.x request head strictly into an HttpHead, with two helpers for the target's
 * query string. parse_http_head splits the text at CRLFs and hands the first line to
 * parse_request_line. It turns each later line into a lower-cased name and a trimmed value, and
 * any malformed part refuses the whole head. query_param finds a raw parameter value, and
 * percent_decode_strict decodes one separately.
 */
#include "http_head.h"

namespace rvpn::fake {

namespace {

// The HTTP token characters are letters, digits and this punctuation.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parse_request_line(std::string_view line, HttpHead& head) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  auto sp2 = line.find(' ', sp1 + 1);
  // There must be exactly two spaces: "GET /x HTTP/1.1" splits into three parts, while a target
  // holding a space is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = line.substr(sp2 + 1);
  if (!is_token(head.method) || head.target.empty()) return false;
  if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") return false;
  for (char c : head.target) {
    // Raw bytes outside visible ASCII (an unencoded Cyrillic key, a space) are refused.
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const std::string* HttpHead::header(std::string_view lower_name) const {
  // This is a linear scan; when a name appears more than once, the first one wins.
  for (const auto& [name, value] : headers)
    if (name == lower_name) return &value;
  return nullptr;
}

std::optional<HttpHead> parse_http_head(std::string_view text) {
  if (text.size() > kMaxHeadBytes || text.size() < 4 || text.substr(text.size() - 4) != "\r\n\r\n")
    return std::nullopt;
  // For example, "GET / HTTP/1.1\r\nHost: a\r\n\r\n" becomes two CRLF-ended lines, so the loop
  // needs no special case for the last line.
  text.remove_suffix(2);  // keep one CRLF after the last line
  HttpHead head;
  bool first = true;
  while (!text.empty()) {
    auto eol = text.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    if (first) {
      if (!parse_request_line(line, head)) return std::nullopt;
      first = false;
      continue;
    }
    auto colon = line.find(':');
    // The name must be a non-empty token, so "Host : a" is refused because of the space before the
    // colon.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::nullopt;
    std::string name(line.substr(0, colon));
    // Names are lower-cased here, which is why header() takes a lower-case name.
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view value = trim(line.substr(colon + 1));
    for (char c : value)
      if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    head.headers.emplace_back(std::move(name), std::string(value));
  }
  if (first) return std::nullopt;
  return head;
}

std::optional<std::string> percent_decode_strict(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The bounds checks make a trailing "%" or "%4" fail instead of reading past the end.
    int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives '/', and `i` then skips the two digits.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // Names match exactly and undecoded. A pair with no '=' yields an empty value, and the first
    // match wins.
    if (pair.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace rvpn::fake
