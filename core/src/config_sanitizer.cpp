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

bool removed_key(const std::string& key, const json& value, bool transport) {
  if (key == "output" || key == "key" || key == "certificate" || key == "bind_interface") return true;
  if (key.ends_with("_path") || key.starts_with("external_ui")) return true;
  if (key == "path") return !(transport && is_url_path(value));
  return false;
}

std::string type_text(const json& element) {
  if (!element.is_object()) return "null";
  auto it = element.find("type");
  if (it == element.end()) return "null";
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

bool has_type(const json& element, auto&& allowed) {
  if (!element.is_object()) return false;
  auto it = element.find("type");
  return it != element.end() && it->is_string() && allowed(it->get_ref<const std::string&>());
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
  if (auto in = root.find("inbounds"); in != root.end()) {
    // A present list that is not an array is refused too: its listeners would go unchecked.
    if (!in->is_array()) return make_error(kNotTun);
    for (const json& e : *in)
      if (!has_type(e, [](const std::string& t) { return t == "tun"; })) return make_error(kNotTun);
  }
  if (auto out = root.find("outbounds"); out != root.end()) {
    if (!out->is_array()) return make_error("исходящий типа null не разрешён");
    for (const json& e : *out)
      if (!has_type(e, [](const std::string& t) { return one_of(kOutboundKinds, t); }))
        return make_error("исходящий типа " + type_text(e) + " не разрешён");
  }
  if (auto dns = root.find("dns"); dns != root.end() && dns->is_object()) {
    if (auto servers = dns->find("servers"); servers != dns->end()) {
      if (!servers->is_array()) return make_error(kBadDns);
      for (const json& e : *servers)
        if (!has_type(e, [](const std::string& t) { return one_of(kDnsKinds, t); }))
          return make_error(kBadDns);
    }
  }
  return {};
}

std::string rule_set_file_text(std::string_view rules_dir, const std::string& tag) {
  while (rules_dir.ends_with('/')) rules_dir.remove_suffix(1);
  return std::string(rules_dir) + "/" + tag + ".srs";
}

void rebuild_rule_sets(json& root, std::string_view rules_dir) {
  auto route = root.find("route");
  if (route == root.end() || !route->is_object()) return;
  json rebuilt = json::array();
  if (auto old = route->find("rule_set"); old != route->end() && old->is_array()) {
    for (const json& e : *old) {
      if (!e.is_object()) continue;
      auto tag = e.find("tag");
      if (tag == e.end() || !tag->is_string() || !is_valid_rule_set_tag(tag->get_ref<const std::string&>()))
        continue;
      const std::string& t = tag->get_ref<const std::string&>();
      rebuilt.push_back(json{
          {"type", "local"}, {"tag", t}, {"format", "binary"}, {"path", rule_set_file_text(rules_dir, t)}});
    }
  }
  (*route)["rule_set"] = std::move(rebuilt);
}

Result<json> rebuild_experimental(const json& root, std::string_view cache_file) {
  json fresh = json::object();
  auto exp = root.find("experimental");
  if (exp != root.end() && exp->is_object()) {
    if (auto api = exp->find("clash_api"); api != exp->end()) {
      if (!api->is_object()) return make_error(kBadController);
      auto controller = api->find("external_controller");
      if (controller == api->end() || !loopback_controller(*controller)) return make_error(kBadController);
      // The core runs as root: an API without a secret would be open to every local user.
      auto secret = api->find("secret");
      if (secret == api->end() || !secret->is_string() || secret->get_ref<const std::string&>().empty())
        return make_error(kNoSecret);
      fresh["clash_api"] = json{{"external_controller", *controller}, {"secret", *secret}};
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
    if (removed_key(it.key(), *it, transport)) {
      it = value.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = value.begin(); it != value.end(); ++it) scrub_keys(*it, it.key() == "transport");
}

Result<json> sanitize_config(std::string_view text, std::string_view rules_dir, std::string_view log_file,
                             std::string_view cache_file) {
  Result<json> parsed = parse_config(text);
  if (!parsed) return parsed;
  json root = std::move(parsed).value();
  if (!root.is_object()) return make_error("настройки ядра: не объект");
  scrub_keys(root, false);
  for (auto it = root.begin(); it != root.end();) {
    if (one_of(kSections, it.key())) {
      ++it;
    } else {
      it = root.erase(it);
    }
  }
  root["log"] = json{{"level", "warn"}, {"timestamp", true}, {"output", std::string(log_file)}};
  if (Result<void> kinds = check_kinds(root); !kinds) return make_error(kinds.error());
  rebuild_rule_sets(root, rules_dir);
  Result<json> experimental = rebuild_experimental(root, cache_file);
  if (!experimental) return experimental;
  root["experimental"] = std::move(experimental).value();
  return root;
}

}  // namespace rvpn
