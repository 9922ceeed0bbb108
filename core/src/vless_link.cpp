#include "vless_link.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "normalize.h"
#include "text.h"
#include "unicode_text.h"

#include <unicode/utf8.h>

namespace rvpn {
namespace {

constexpr std::string_view kScheme = "vless://";
constexpr std::string_view kReservedKeys[] = {"auto", "proxy", "direct"};

// Percent-decoding of link parts: the bytes are then read as UTF-8, bad sequences as U+FFFD.
std::string decode_part(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return valid_utf8_copy(s);
  const std::string decoded = percent_decode(s);
  return valid_utf8_copy(decoded);
}

// An unsigned decimal of 0 to 65535 with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool is_regional_indicator(char32_t c) {
  return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// The raw query values that decide what the link means; each set by the last piece with its key.
struct Query {
  std::string type;
  std::string mode;
  std::string security;
};

void apply_query(std::string_view query, Server& s, Query& q) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    std::string value = eq == std::string_view::npos ? std::string() : decode_part(piece.substr(eq + 1));
    if (key == "flow")
      s.flow = std::move(value);
    else if (key == "security")
      q.security = std::move(value);
    else if (key == "sni" || key == "serverName")
      s.sni = std::move(value);
    else if (key == "fp")
      s.fingerprint = std::move(value);
    else if (key == "pbk")
      s.public_key = std::move(value);
    else if (key == "sid")
      s.short_id = std::move(value);
    else if (key == "type")
      q.type = std::move(value);
    else if (key == "path")
      s.path = std::move(value);
    else if (key == "host")
      s.http_host = std::move(value);
    else if (key == "mode")
      q.mode = std::move(value);
  }
}

// Name and country from the fragment text: a leading flag gives the country and is removed.
void apply_name(std::string_view fragment, Server& s) {
  const std::string_view trimmed = trim_unicode_space(fragment);
  // Regional indicator symbols are encoded F0 9F 87 xx; anything else cannot start a flag.
  const bool may_be_flag = trimmed.starts_with("\xF0\x9F\x87");
  const std::vector<char32_t> chars = may_be_flag ? chars_of_str(trimmed) : std::vector<char32_t>{};
  if (chars.size() >= 2 && is_regional_indicator(chars[0]) && is_regional_indicator(chars[1])) {
    s.country = flag_to_country({chars[0], chars[1]});
    const std::string rest = string_from_chars({chars.begin() + 2, chars.end()});
    s.name = std::string(trim_unicode_space(rest));
  } else {
    s.name = std::string(trimmed);
  }
  if (s.name.empty()) s.name = s.host;
}

}  // namespace

Result<Server> parse_vless_link(std::string_view line) {
  if (!line.starts_with(kScheme)) return make_error("не vless");
  std::string_view rest = line.substr(kScheme.size());

  std::string fragment;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = decode_part(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (const std::size_t qm = rest.find('?'); qm != std::string_view::npos) {
    query = rest.substr(qm + 1);
    rest = rest.substr(0, qm);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return make_error("нет @");
  const std::string_view user = rest.substr(0, at);
  const std::string_view address = rest.substr(at + 1);

  std::string_view host, port_text;
  if (address.starts_with('[')) {
    const std::size_t close = address.find("]:", 1);
    if (close == std::string_view::npos) return make_error("плохой IPv6");
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return make_error("нет порта");
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  const std::optional<std::uint16_t> port = parse_port(port_text);
  if (!port) return make_error("плохой порт");

  Server s;
  s.host = std::string(host);
  s.port = *port;
  s.uuid = decode_part(user);
  Query q;
  apply_query(query, s, q);
  if (s.uuid.empty() || s.host.empty()) return make_error("нет uuid или адреса");

  if (q.type.empty() || q.type == "tcp" || q.type == "raw") {
    s.network = "tcp";
  } else if (q.type == "xhttp" || q.type == "splithttp") {
    s.network = xhttp_network();
    if (!(q.mode.empty() || q.mode == "auto" || q.mode == "packet-up" || q.mode == "stream-up" ||
          q.mode == "stream-one"))
      return make_error("режим XHTTP " + q.mode + " не поддерживается");
  } else {
    return make_error("транспорт " + q.type + " не поддерживается");
  }
  s.mode = std::move(q.mode);

  if (!(q.security.empty() || q.security == "none" || q.security == "tls" || q.security == "reality"))
    return make_error("защита " + q.security + " не поддерживается");
  s.security = std::move(q.security);

  apply_name(fragment, s);
  return s;
}

std::string server_key_base(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  bool ascii = true;
  const std::string valid = valid_utf8_copy(name);
  const auto* p = reinterpret_cast<const uint8_t*>(valid.data());
  const auto n = static_cast<int32_t>(valid.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT_UNSAFE(p, i, c);
    if (is_unicode_alphanumeric(static_cast<char32_t>(c))) {
      replaced.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
      ascii = ascii && c < 0x80;
    } else {
      replaced += '-';
    }
  }
  const std::size_t first = replaced.find_first_not_of('-');
  if (first == std::string::npos) return "server";
  const std::size_t last = replaced.find_last_not_of('-');
  std::string key = replaced.substr(first, last - first + 1);
  if (ascii) {
    // Plain ASCII letters and digits: the full Unicode mapping would give the same.
    for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  } else {
    key = to_lower_unicode(key);
  }
  return key.empty() ? "server" : key;
}

std::vector<Server> parse_server_links(std::string_view text) {
  std::vector<Server> out;
  // One slot per line: `out` never reallocates below, so the views in `taken` stay valid.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::unordered_set<std::string_view> taken(std::begin(kReservedKeys), std::end(kReservedKeys));
  taken.reserve(out.capacity() + std::size(kReservedKeys));
  // Lowest counter not yet known to be taken, per base. Keys are only ever added, so a counter that
  // clashed once clashes forever, and the search may resume there: this keeps a list of thousands of
  // equally named servers linear.
  std::unordered_map<std::string, unsigned long long> next_counter;

  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    Result<Server> parsed = parse_vless_link(trim_unicode_space(line));
    if (!parsed) continue;
    Server s = std::move(parsed).value();
    std::string key = server_key_base(s.name);
    if (taken.contains(key)) {
      const std::string base = std::move(key);
      auto it = next_counter.try_emplace(base, 2).first;
      for (;; ++it->second) {
        key = base + "-" + std::to_string(it->second);
        if (!taken.contains(key)) break;
      }
    }
    s.key = std::move(key);
    out.push_back(std::move(s));
    taken.insert(out.back().key);
  }
  return out;
}

}  // namespace rvpn
