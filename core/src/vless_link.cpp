#include "vless_link.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "keyed_hash.h"
#include "large_buffer.h"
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
  std::string decoded = percent_decode(s);
  if (is_ascii(decoded)) return decoded;
  return to_valid_utf8(decoded);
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

// The regional indicator symbol (U+1F1E6 to U+1F1FF, encoded F0 9F 87 A6 to F0 9F 87 BF) that
// begins the valid UTF-8 text `s`, if there is one.
std::optional<char32_t> leading_regional_indicator(std::string_view s) {
  if (s.size() < 4 || !s.starts_with("\xF0\x9F\x87")) return std::nullopt;
  const auto last = static_cast<unsigned char>(s[3]);
  if (last < 0xA6 || last > 0xBF) return std::nullopt;
  return static_cast<char32_t>(0x1F1C0 + (last & 0x3F));
}

// Name and country from the (valid UTF-8) fragment text: a leading flag gives the country and is
// removed.
void apply_name(std::string_view fragment, Server& s) {
  const std::string_view trimmed = trim_unicode_space(fragment);
  const std::optional<char32_t> first = leading_regional_indicator(trimmed);
  const std::optional<char32_t> second =
      first ? leading_regional_indicator(trimmed.substr(4)) : std::optional<char32_t>{};
  if (first && second) {
    s.country = flag_to_country({*first, *second});
    s.name = trim_unicode_space(trimmed.substr(8));
  } else {
    s.name = trimmed;
  }
  if (s.name.empty()) s.name = s.host;
}

// Parses one trimmed link into `s`, a freshly made record: the list parser fills the record in its
// final place, so that no server is moved on the way. On an error `s` is left half filled.
Result<void> parse_link_into(std::string_view line, Server& s) {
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

  s.host = host;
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
  return {};
}

bool is_reserved_key(std::string_view key) {
  return std::find(std::begin(kReservedKeys), std::end(kReservedKeys), key) != std::end(kReservedKeys);
}

std::uint32_t key_hash(std::string_view key) {
  const std::uint64_t h = keyed_hash(key);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Which keys are taken, and by whom: an open-addressing table of 64-bit slots, each holding the
// 32-bit hash of a key and the position (plus one) of the entry that owns it; the key text itself
// stays with its owner and is compared only when the hashes agree. One flat array of 8 bytes a slot,
// at most half full, instead of a heap node per key: with 100,000 servers the probes stay inside
// 2 MB rather than wandering through the whole server list.
class KeyTable {
 public:
  // Starts small and doubles when half full: a body of blank lines costs no table at all.
  KeyTable() : slots_(16, 0) {}

  // The position whose key, as `key_of(position)` gives it, equals `key`.
  template <typename KeyOf>
  std::optional<std::size_t> find(std::string_view key, std::uint32_t hash, const KeyOf& key_of) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return std::nullopt;
      if (static_cast<std::uint32_t>(slot >> 32) != hash) continue;
      const std::size_t position = static_cast<std::uint32_t>(slot) - 1;
      if (key_of(position) == key) return position;
    }
  }

  // Starts loading the slot where a lookup of `hash` begins.
  void prefetch(std::uint32_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

  // `position` must be below 2^32 - 1: every server takes at least 14 bytes of text, so a list of
  // that many would need a body of 60 GB.
  void insert(std::uint32_t hash, std::size_t position) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    place(slots_, (std::uint64_t{hash} << 32) | (position + 1));
    ++size_;
  }

 private:
  static void place(std::vector<std::uint64_t>& slots, std::uint64_t slot) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = static_cast<std::uint32_t>(slot >> 32) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }

  void grow() {
    std::vector<std::uint64_t> bigger(slots_.size() * 2, 0);
    for (std::uint64_t slot : slots_) {
      if (slot != 0) place(bigger, slot);
    }
    slots_.swap(bigger);
  }

  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
};

// Hands out the unique keys of one list, in the order of its servers. The key of a server is settled
// one server late: its table slot is fetched from memory while the next line is parsed, which hides
// the cache miss a lookup in a table of 100,000 keys would otherwise cost for each line.
class KeyAssigner {
 public:
  // `servers` is filled in place and never reallocates while keys are handed out.
  explicit KeyAssigner(std::vector<Server>& servers) : servers_(servers) {}

  // The server at `position` takes the first free key for `base` (the base itself, else base-2,
  // base-3, ...), once every server before it has its key.
  void add(std::string base, std::size_t position) {
    const std::uint32_t hash = key_hash(base);
    keys_.prefetch(hash);
    finish();
    pending_ = Pending{std::move(base), hash, position};
  }

  // Gives the last added server its key.
  void finish() {
    if (!pending_) return;
    Pending p = std::move(*pending_);
    pending_.reset();
    servers_[p.position].key = take(std::move(p.base), p.hash, p.position);
  }

 private:
  struct Pending {
    std::string base;
    std::uint32_t hash;
    std::size_t position;
  };
  // Lowest counter of a base not yet known to be taken. Keys are only ever added, so a counter that
  // clashed once clashes forever, and the search may resume there: this keeps a list of thousands
  // of equally named servers linear.
  struct Counter {
    std::string base;
    unsigned long long next = 2;
  };

  std::string take(std::string key, std::uint32_t hash, std::size_t position) {
    if (is_taken(key, hash)) {
      Counter& counter = counter_of(std::move(key), hash);
      for (;; ++counter.next) {
        key = counter.base + "-" + std::to_string(counter.next);
        hash = key_hash(key);
        if (!is_taken(key, hash)) break;
      }
    }
    keys_.insert(hash, position);
    return key;
  }

  bool is_taken(std::string_view key, std::uint32_t hash) const {
    const auto key_at = [this](std::size_t i) -> std::string_view { return servers_[i].key; };
    return is_reserved_key(key) || keys_.find(key, hash, key_at).has_value();
  }

  Counter& counter_of(std::string base, std::uint32_t hash) {
    const auto base_at = [this](std::size_t i) -> std::string_view { return counters_[i].base; };
    if (const auto at = counters_index_.find(base, hash, base_at)) return counters_[*at];
    counters_.push_back(Counter{std::move(base)});
    counters_index_.insert(hash, counters_.size() - 1);
    return counters_.back();
  }

  std::vector<Server>& servers_;
  KeyTable keys_;
  std::vector<Counter> counters_;
  KeyTable counters_index_;
  std::optional<Pending> pending_;
};

// Room for every server `text` can hold: one per line, and no more than a line of the shortest link
// ("vless://u@h:1", 13 bytes) and its line feed allow, so that a body of blank lines reserves nothing
// beyond what a body of real links of the same size would take anyway.
std::size_t server_capacity(std::string_view text) {
  constexpr std::size_t kShortestLine = 14;
  std::size_t lines = 1;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) ++lines;
  return std::min(lines, (text.size() + 1) / kShortestLine);
}

}  // namespace

Result<Server> parse_vless_link(std::string_view line) {
  Server s;
  if (Result<void> parsed = parse_link_into(line, s); !parsed) return make_error(parsed.error());
  return s;
}

std::string server_key_base(std::string_view name) {
  if (is_ascii(name)) {
    // Plain ASCII, the usual name: one pass, and ASCII lower-casing is what the full mapping gives.
    const auto alnum = [](char c) { return is_unicode_alphanumeric(static_cast<unsigned char>(c)); };
    std::size_t first = 0, last = name.size();
    while (first < last && !alnum(name[first])) ++first;
    while (last > first && !alnum(name[last - 1])) --last;
    if (first == last) return "server";
    std::string key(name.substr(first, last - first));
    for (char& c : key) {
      if (!alnum(c))
        c = '-';
      else if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
  }
  std::string replaced;
  replaced.reserve(name.size());
  const std::string valid = valid_utf8_copy(name);
  const auto* p = reinterpret_cast<const uint8_t*>(valid.data());
  const auto n = static_cast<int32_t>(valid.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT_UNSAFE(p, i, c);
    if (is_unicode_alphanumeric(static_cast<char32_t>(c))) {
      replaced.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    } else {
      replaced += '-';
    }
  }
  const std::size_t first = replaced.find_first_not_of('-');
  if (first == std::string::npos) return "server";
  const std::size_t last = replaced.find_last_not_of('-');
  const std::string key = to_lower_unicode(std::string_view(replaced).substr(first, last - first + 1));
  return key.empty() ? "server" : key;
}

std::vector<Server> parse_server_links(std::string_view text) {
  std::vector<Server> out;
  // Every server is parsed in its final place: `out` never reallocates.
  out.reserve(server_capacity(text));
  hint_large_pages(out);
  KeyAssigner keys(out);
  std::string repaired;

  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    // Bytes that are not UTF-8 are read as U+FFFD, one for each bad sequence.
    std::string_view trimmed = trim_unicode_space(line);
    if (!is_ascii(trimmed) && !is_valid_utf8(trimmed)) trimmed = repaired = to_valid_utf8(trimmed);

    Server& s = out.emplace_back();
    if (!parse_link_into(trimmed, s)) {
      out.pop_back();
      continue;
    }
    keys.add(server_key_base(s.name), out.size() - 1);
  }
  keys.finish();
  return out;
}

}  // namespace rvpn
