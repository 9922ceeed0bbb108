/*
 * Screens links before they leave the program and builds the mini-app address. is_admitted_link
 * checks length, then characters, then scheme and, for web links, the host; open_external_link
 * calls the opener only for an admitted link when one is set.
 */
#include "page/links.h"

#include "engine/engine.h"
#include "version.h"

namespace rvpn {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986: unreserved, reserved and the percent sign (checked separately).
bool is_uri_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Bytes at or above 0x80 fail is_uri_char, so non-ASCII text must arrive percent-encoded. A '%'
// needs two hex digits after it: in "a%2" the check at i 1 finds 1 + 2 >= 3 and rejects.
bool only_uri_chars(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_uri_char(s[i])) return false;
    if (s[i] == '%' && (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2]))) return false;
  }
  return true;
}

// The authority of "scheme://authority/..." names a host: a bracketed IPv6 literal or a non-empty
// name, optionally followed by ":" and digits.
bool has_host(std::string_view rest) {
  // Userinfo ends at the last '@'. In "u@[::1]:80/x" the host is "[::1]" and the port "80"; "[]"
  // fails the close < 2 test, and an unbracketed host splits at its first ':', so "a:b:c" fails on
  // its port. A bare trailing ':' leaves an empty port, which passes.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (host.empty()) return false;
  if (!host.starts_with('[') && host.find_first_of("[]") != std::string_view::npos) return false;
  if (!port.empty()) {
    port.remove_prefix(1);
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

}  // namespace

// tg links need nothing after the scheme; web links need a host.
bool is_admitted_link(std::string_view url) {
  if (url.size() > kMaxLinkBytes || !only_uri_chars(url)) return false;
  for (std::string_view web : {"https://", "http://"}) {
    if (url.starts_with(web)) return has_host(url.substr(web.size()));
  }
  return url.starts_with("tg://");
}

Result<void> open_external_link(const LinkOpener& opener, const std::string& url) {
  if (!is_admitted_link(url)) return Error{std::string(kBadLinkText)};
  if (!opener) return Error{std::string(kBadLinkText)};
  return opener(url);
}

std::string ascii_alnum_only(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// Tab and theme are filtered so they cannot add parameters or a fragment: tab "main&x=1" becomes
// "mainx1". Origin and token go in as given.
std::string miniapp_address(std::string_view origin, std::string_view tab, std::string_view theme,
                            std::string_view token) {
  std::string out(origin);
  out += "/app/?desktop=1&tab=";
  out += ascii_alnum_only(tab);
  out += "&theme=";
  out += ascii_alnum_only(theme);
  out += "&v=";
  out += kAppVersion;
  out += "#token=";
  out += token;
  return out;
}

boost::asio::awaitable<std::string> miniapp_url(App& app, std::string tab, std::string theme,
                                                std::string origin) {
  std::string token;
  {
    auto account = co_await app.account.read();
    token = account->token;
  }
  co_return miniapp_address(origin, tab, theme, token);
}

}  // namespace rvpn
