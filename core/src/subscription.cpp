#include "subscription.h"

#include <cstdint>
#include <cstring>

#include "base64.h"
#include "normalize.h"
#include "text.h"
#include "unicode_text.h"
#include "vless_link.h"

namespace rvpn {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Printable ASCII and tab only: the header values the quota and title readers accept.
bool is_printable_header(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned 64-bit decimal with an optional "+"; 0 for anything else.
std::uint64_t parse_quota_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// True when `s` holds an ASCII white-space byte or a byte of a longer UTF-8 sequence, which might
// start a Unicode white-space character. Eight bytes at a time: base64 bodies run to megabytes.
bool has_space_or_non_ascii(std::string_view s) {
  const auto flagged = [](unsigned char c) { return c >= 0x80 || is_unicode_white_space(c); };
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = kOnes * 0x80;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // Some byte is 0x80 or above, or below 0x21 (every ASCII white space is): look closer.
    if ((word & kHigh) || ((word - kOnes * 0x21) & ~word & kHigh)) {
      for (std::size_t j = i; j < i + 8; ++j) {
        if (flagged(static_cast<unsigned char>(s[j]))) return true;
      }
    }
  }
  for (; i < s.size(); ++i) {
    if (flagged(static_cast<unsigned char>(s[i]))) return true;
  }
  return false;
}

// The link text of `body` before its bytes are read as UTF-8: a view into `body` itself or into
// `storage`. Repairing bad sequences later, line by line, gives the same lines as repairing the whole
// text first (a line feed is never part of a bad sequence), and trimming or looking for "://" finds
// the same places in both (neither a bad sequence nor its replacement character is white space or
// ASCII); so a list of megabytes is neither scanned nor copied for the repair as a whole.
std::string_view raw_link_text(std::string_view body, std::string& storage) {
  // Dropped before decoding: left in, it would spoil the first line of a plain list and make a
  // base64 body undecodable.
  if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  const std::string_view trimmed = trim_unicode_space(body);
  if (trimmed.find("://") != std::string_view::npos) return trimmed;
  // Base64 bodies mostly come as one unbroken run: then there is no white space to remove, and the
  // copy that removing it would take is skipped. A byte outside ASCII that is no white space fails
  // every variant, repaired or not.
  std::string spaceless;
  const std::string_view encoded =
      has_space_or_non_ascii(trimmed) ? std::string_view(spaceless = remove_unicode_space(trimmed)) : trimmed;
  std::optional<std::string> decoded = base64_decode_any(encoded);
  spaceless = std::string();
  if (!decoded) return {};
  storage = std::move(*decoded);
  return storage;
}

}  // namespace

std::string subscription_link_text(std::string_view body) {
  std::string storage;
  return valid_utf8_copy(raw_link_text(body, storage));
}

std::vector<Server> parse_subscription_body(std::string_view body) {
  std::string storage;
  return parse_server_links(raw_link_text(body, storage));
}

std::optional<std::vector<Server>> parse_subscription_body_within(std::string_view body,
                                                                  std::size_t max_links) {
  std::string storage;
  const std::string_view text = raw_link_text(body, storage);
  // A line is one link at most, however many addresses it quotes; lines of other schemes, which
  // the parser drops, do not count.
  std::size_t links = 0;
  for (std::size_t at = text.find("vless://"); at != std::string_view::npos;) {
    if (++links > max_links) return std::nullopt;
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    at = text.find("vless://", end + 1);
  }
  return parse_server_links(text);
}

Result<std::vector<Server>> real_servers(std::vector<Server> parsed) {
  // The real servers move forward in place, keeping their order; the first placeholder is set aside.
  std::optional<Server> first_placeholder;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    // A list of 100,000 servers is far larger than the caches: fetch the fields the test reads a few
    // servers ahead, since the hardware does not guess a stride of whole records.
    if (i + 8 < parsed.size()) {
      __builtin_prefetch(&parsed[i + 8].host);
      __builtin_prefetch(&parsed[i + 8].port);
    }
    if (!is_placeholder_server(parsed[i])) {
      if (kept != i) parsed[kept] = std::move(parsed[i]);
      ++kept;
    } else if (!first_placeholder) {
      first_placeholder = std::move(parsed[i]);
    }
  }
  parsed.resize(kept);
  if (!parsed.empty()) return parsed;
  if (!first_placeholder) return make_error(std::string(kNoServersText));

  const std::string& name = first_placeholder->name;
  const std::string lower = to_lower_unicode(name);
  for (std::string_view word : {"устройств", "device", "hwid"}) {
    if (lower.find(word) != std::string::npos) return make_error(std::string(kDeviceLimitText));
  }
  const std::string_view trimmed = trim_unicode_space(name);
  if (trimmed.empty() || name == first_placeholder->host) return make_error(std::string(kNoServersText));
  return make_error(std::string(trimmed));
}

UserInfo parse_subscription_userinfo(std::optional<std::string_view> header) {
  UserInfo info;
  if (!header || !is_printable_header(*header)) return info;
  std::string_view rest = *header;
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = rest.substr(0, semi);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = trim_ascii(piece.substr(0, eq));
      const std::uint64_t value = parse_quota_number(trim_ascii(piece.substr(eq + 1)));
      if (key == "upload")
        info.upload = value;
      else if (key == "download")
        info.download = value;
      else if (key == "total")
        info.total = value;
      else if (key == "expire")
        info.expire = value;
    }
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  return info;
}

std::string parse_profile_title(std::optional<std::string_view> header) {
  if (!header || header->empty() || !is_printable_header(*header)) return {};
  constexpr std::string_view kPrefix = "base64:";
  if (!header->starts_with(kPrefix)) return std::string(*header);
  const std::optional<std::string> decoded = base64_decode_strict(
      trim_ascii(header->substr(kPrefix.size())), Base64Alphabet::standard, Base64Padding::required);
  return decoded ? to_valid_utf8(*decoded) : std::string();
}

}  // namespace rvpn
