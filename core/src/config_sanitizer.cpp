#include "config_sanitizer.h"

#include <algorithm>
#include <array>

#include "rule_sets.h"
#include "strict_json.h"
#include "text.h"

namespace rvpn {

namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 6> kSections = {"log",       "dns",   "inbounds",
                                                       "outbounds", "route", "experimental"};
constexpr std::array<std::string_view, 1> kInboundKinds = {"tun"};
constexpr std::array<std::string_view, 4> kOutboundKinds = {"vless", "urltest", "selector", "direct"};
constexpr std::array<std::string_view, 5> kDnsKinds = {"https", "udp", "tcp", "tls", "local"};

const std::string kNotTun = "служба запускает только режим TUN";
const std::string kBadDns = "недопустимый DNS-сервер";
const std::string kBadController = "API ядра должен слушать 127.0.0.1";
const std::string kNoSecret = "API ядра должен быть защищён секретом";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Nesting depth of the JSON text, strings skipped; only meaningful for well-formed text, which the
// parser checks afterwards. Checked first so that the parser never builds a value deeper than the
// limit (it recurses on destruction and on dumping).
bool deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// What parsing `text` may build, at most: every value is a node of its own and every object member
// a map node besides, up to about 128 bytes for each "{", "[", "," or ":" (the shortest values,
// "{}," or "0,", build 40 to 100 bytes for every 2 or 3 bytes of text).
std::size_t parsed_size_bound(std::string_view text) {
  std::size_t separators = 0;
  for (const char c : text) separators += (c == ',' || c == ':' || c == '[' || c == '{') ? 1 : 0;
  return text.size() + 128 * separators;
}

// The parser's message quotes the token it stopped at, however long: a 32 MiB token would make a
// 32 MiB reply. Longer messages are cut.
std::string shown_parse_error(std::string_view what) {
  constexpr std::size_t kShown = 256;
  if (what.size() <= kShown) return std::string(what);
  return to_valid_utf8(what.substr(0, kShown)) + "...";
}

Result<json> parse_config(std::string_view text) {
  const std::string prefix = "настройки ядра: ";
  if (text.size() > kMaxConfigTextBytes) return make_error(prefix + "слишком большой текст");
  // The service runs as root for every local user: a text of nothing but tiny values must not make
  // it build gigabytes (32 MiB of "{}," would build over 1 GB). Real configurations stay far below.
  if (parsed_size_bound(text) > kMaxParsedConfigBytes) return make_error(prefix + "слишком большой текст");
  if (text.starts_with("\xEF\xBB\xBF")) return make_error(prefix + "byte-order mark before the JSON text");
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return make_error(prefix + "NUL byte at offset " + std::to_string(nul) + " of the JSON text");
  if (deeper_than(text, kMaxJsonDepth))
    return make_error(prefix + "recursion limit exceeded: more than " + std::to_string(kMaxJsonDepth) +
                      " nested arrays and objects");
  try {
    // Objects are std::maps: a repeated key keeps its last value.
    return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return make_error(prefix + shown_parse_error(what));
  }
}

bool is_url_path(const json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return !s.empty() && s.front() == '/' && s.find('\\') == std::string::npos &&
         s.find(':') == std::string::npos;
}

// The proxy core matches a configuration key to its option names without regard to letter case,
// and its case folding takes two letters outside ASCII to ASCII ones: the Kelvin sign U+212A to
// "k" and the long s U+017F to "s". The sanitiser matches the keys it handles the same way, on the
// key's folded form: ASCII letters in lower case, those two as "k" and "s", every other byte as it
// stands. Folds the character at `i` and moves `i` past it.
char folded_char(std::string_view key, std::size_t& i) {
  const char c = key[i];
  if (c >= 'A' && c <= 'Z') {
    ++i;
    return static_cast<char>(c - 'A' + 'a');
  }
  if (key.substr(i, 3) == "\xE2\x84\xAA") {
    i += 3;
    return 'k';
  }
  if (key.substr(i, 2) == "\xC5\xBF") {
    i += 2;
    return 's';
  }
  ++i;
  return c;
}

std::string folded_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) out += folded_char(key, i);
  return out;
}

// True when the core reads `key` as the option `name` (lower-case ASCII).
bool key_is(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < name.size())
    if (folded_char(key, i) != name[j++]) return false;
  return i == key.size() && j == name.size();
}

std::string duplicate_key_text(std::string_view first, std::string_view second) {
  auto quoted = [](std::string_view key) {
    return json(key).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  return "настройки ядра: ключи " + quoted(first) + " и " + quoted(second) + " совпадают без учёта регистра";
}

// The member of `object` that the core reads as `name`: null when there is none. Several keys that
// match are refused: the core takes whichever was written last, an order the parsed object no
// longer holds, so the sanitiser could not tell which one to check.
template <typename Json>
Result<Json*> member(Json& object, std::string_view name) {
  Json* found = nullptr;
  std::string_view found_key;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!key_is(it.key(), name)) continue;
    if (found != nullptr) return make_error(duplicate_key_text(found_key, it.key()));
    found = &*it;
    found_key = it.key();
  }
  return found;
}

// Sets `name` in `object` to `value`, first removing every key the core would read as `name`.
void replace_member(json& object, std::string_view name, json value) {
  for (auto it = object.begin(); it != object.end();) {
    if (key_is(it.key(), name)) {
      it = object.erase(it);
    } else {
      ++it;
    }
  }
  object[std::string(name)] = std::move(value);
}

// `folded` is the key's folded form.
bool removed_key(const std::string& folded, const json& value, bool transport) {
  if (folded == "output" || folded == "key" || folded == "certificate" || folded == "bind_interface")
    return true;
  if (folded.ends_with("_path") || folded.starts_with("external_ui")) return true;
  if (folded == "path") return !(transport && is_url_path(value));
  return false;
}

// The "type" member of an array element: null for a non-object or an object without one.
Result<const json*> type_of(const json& element) {
  if (!element.is_object()) return static_cast<const json*>(nullptr);
  return member(element, "type");
}

template <std::size_t N>
bool type_in(const json* type, const std::array<std::string_view, N>& allowed) {
  return type != nullptr && type->is_string() && one_of(allowed, type->get_ref<const std::string&>());
}

// "127.0.0.1:" then an optional "+" and one or more digits worth at most 65535.
bool loopback_controller(const json& v) {
  if (!v.is_string()) return false;
  std::string_view s = v.get_ref<const std::string&>();
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!s.starts_with(kHost)) return false;
  s.remove_prefix(kHost.size());
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

Result<void> check_kinds(const json& root) {
  Result<const json*> in = member(root, "inbounds");
  if (!in) return make_error(in.error());
  if (*in != nullptr) {
    // A present list that is not an array is refused too: its listeners would go unchecked.
    if (!(*in)->is_array()) return make_error(kNotTun);
    for (const json& e : **in) {
      Result<const json*> type = type_of(e);
      if (!type) return make_error(type.error());
      if (!type_in(*type, kInboundKinds)) return make_error(kNotTun);
    }
  }
  Result<const json*> out = member(root, "outbounds");
  if (!out) return make_error(out.error());
  if (*out != nullptr) {
    if (!(*out)->is_array()) return make_error("исходящий типа null не разрешён");
    for (const json& e : **out) {
      Result<const json*> type = type_of(e);
      if (!type) return make_error(type.error());
      if (type_in(*type, kOutboundKinds)) continue;
      const std::string shown =
          *type == nullptr ? "null" : (*type)->dump(-1, ' ', false, json::error_handler_t::replace);
      return make_error("исходящий типа " + shown + " не разрешён");
    }
  }
  Result<const json*> dns = member(root, "dns");
  if (!dns) return make_error(dns.error());
  if (*dns == nullptr || !(*dns)->is_object()) return {};
  Result<const json*> servers = member(**dns, "servers");
  if (!servers) return make_error(servers.error());
  if (*servers == nullptr) return {};
  if (!(*servers)->is_array()) return make_error(kBadDns);
  for (const json& e : **servers) {
    Result<const json*> type = type_of(e);
    if (!type) return make_error(type.error());
    if (!type_in(*type, kDnsKinds)) return make_error(kBadDns);
  }
  return {};
}

std::string rule_set_file_text(std::string_view rules_dir, const std::string& tag) {
  while (rules_dir.ends_with('/')) rules_dir.remove_suffix(1);
  return std::string(rules_dir) + "/" + tag + ".srs";
}

Result<void> rebuild_rule_sets(json& root, std::string_view rules_dir) {
  Result<json*> route = member(root, "route");
  if (!route) return make_error(route.error());
  if (*route == nullptr || !(*route)->is_object()) return {};
  Result<json*> old = member(**route, "rule_set");
  if (!old) return make_error(old.error());
  json rebuilt = json::array();
  if (*old != nullptr && (*old)->is_array()) {
    for (const json& e : **old) {
      if (!e.is_object()) continue;
      Result<const json*> tag = member(e, "tag");
      if (!tag) return make_error(tag.error());
      if (*tag == nullptr || !(*tag)->is_string() ||
          !is_valid_rule_set_tag((*tag)->get_ref<const std::string&>()))
        continue;
      const std::string& t = (*tag)->get_ref<const std::string&>();
      rebuilt.push_back(json{
          {"type", "local"}, {"tag", t}, {"format", "binary"}, {"path", rule_set_file_text(rules_dir, t)}});
    }
  }
  replace_member(**route, "rule_set", std::move(rebuilt));
  return {};
}

Result<json> rebuild_experimental(const json& root, std::string_view cache_file) {
  json fresh = json::object();
  Result<const json*> exp = member(root, "experimental");
  if (!exp) return make_error(exp.error());
  if (*exp != nullptr && (*exp)->is_object()) {
    Result<const json*> api = member(**exp, "clash_api");
    if (!api) return make_error(api.error());
    if (*api != nullptr) {
      if (!(*api)->is_object()) return make_error(kBadController);
      Result<const json*> controller = member(**api, "external_controller");
      if (!controller) return make_error(controller.error());
      if (*controller == nullptr || !loopback_controller(**controller)) return make_error(kBadController);
      // The core runs as root: an API without a secret would be open to every local user.
      Result<const json*> secret = member(**api, "secret");
      if (!secret) return make_error(secret.error());
      if (*secret == nullptr || !(*secret)->is_string() || (*secret)->get_ref<const std::string&>().empty())
        return make_error(kNoSecret);
      fresh["clash_api"] = json{{"external_controller", **controller}, {"secret", **secret}};
    }
  }
  fresh["cache_file"] = json{{"enabled", true}, {"path", std::string(cache_file)}};
  return fresh;
}

}  // namespace

void scrub_keys(json& value, bool transport) {
  if (value.is_array()) {
    for (json& e : value) scrub_keys(e, false);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end();) {
    const std::string folded = folded_key(it.key());
    if (removed_key(folded, *it, transport)) {
      it = value.erase(it);
    } else {
      scrub_keys(*it, folded == "transport");
      ++it;
    }
  }
}

Result<json> sanitize_config(std::string_view text, std::string_view rules_dir, std::string_view log_file,
                             std::string_view cache_file) {
  Result<json> parsed = parse_config(text);
  if (!parsed) return parsed;
  json root = std::move(parsed).value();
  if (!root.is_object()) return make_error("настройки ядра: не объект");
  scrub_keys(root, false);
  for (auto it = root.begin(); it != root.end();) {
    if (one_of(kSections, folded_key(it.key()))) {
      ++it;
    } else {
      it = root.erase(it);
    }
  }
  replace_member(root, "log",
                 json{{"level", "warn"}, {"timestamp", true}, {"output", std::string(log_file)}});
  if (Result<void> kinds = check_kinds(root); !kinds) return make_error(kinds.error());
  if (Result<void> rules = rebuild_rule_sets(root, rules_dir); !rules) return make_error(rules.error());
  Result<json> experimental = rebuild_experimental(root, cache_file);
  if (!experimental) return experimental;
  replace_member(root, "experimental", std::move(experimental).value());
  return root;
}

}  // namespace rvpn
