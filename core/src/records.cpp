/*
 * Holds the strict JSON readers and the JSON value writers of the client's records. Each record
 * has a static table that pairs JSON keys with member pointers. read_struct hands that table to
 * read_record, starting from the record's defaults. The public from_json_text entry points parse
 * text directly through from_text. The from_json_value entry points print the value and re-read it
 * through from_value, so both paths get the same strict checks. Enumerations are read by position
 * in a text table and written back from the same table.
 */
#include "records.h"

#include <array>
#include <span>
#include <vector>

#include "strict_json.h"
#include "text.h"

namespace rvpn {

namespace {

// The position of each text is the enum's numeric value: tun=0, proxy=1; all=0, except=1, only=2;
// off=0 up to error=4. Reordering a table or an enum breaks both reading and to_text.
constexpr std::string_view kModeTexts[] = {"tun", "proxy"};
constexpr std::string_view kFilterModeTexts[] = {"all", "except", "only"};
constexpr std::string_view kConnStateTexts[] = {"off", "connecting", "on", "reconnecting", "error"};

template <typename E, std::size_t N>
Result<void> read_enum(JsonReader& in, const std::string_view (&texts)[N], E& out) {
  Result<std::size_t> i = read_enum_index(in, texts);
  if (!i) return make_error(i.error());
  // The cast relies on that positional match. For example, "except" has index 1, which becomes
  // FilterMode::except.
  out = static_cast<E>(*i);
  return {};
}

// Reads `text` strictly with `read`.
template <typename T>
Result<T> from_text(std::string_view text, Result<T> (*read)(JsonReader&)) {
  // `read` is a plain function pointer, so every lambda passed in below must be captureless to
  // convert to it.
  return read_json_text<T>(text, read);
}

// Prints an already parsed value and reads it back the same way.
template <typename T>
Result<T> from_value(const nlohmann::json& v, Result<T> (*read)(JsonReader&)) {
  // The value is printed back to text first, so a value that was already parsed passes through the
  // same strict reader as raw text. An error from printing is returned unchanged.
  Result<std::string> text = json_value_text(v);
  if (!text) return make_error(text.error());
  return read_json_text<T>(*text, read, text->size());
}

// Reads record R, starting from `initial` (the defaults of absent fields).
template <typename R>
Result<R> read_struct(JsonReader& in, std::string_view name, const std::vector<JsonField<R>>& fields,
                      bool required, R initial) {
  // The record returned is `initial` after read_record has run on it, so any field it does not set
  // keeps the default passed in. On failure only the error text is returned.
  Result<void> r = read_record<R>(in, name, std::span<const JsonField<R>>(fields), required, initial);
  if (!r) return make_error(r.error());
  return initial;
}

}  // namespace

// Field readers for the nested records and enumerations; found by json_field through overloading.
Result<void> read_value(JsonReader& in, Mode& out) {
  return read_enum(in, kModeTexts, out);
}
Result<void> read_value(JsonReader& in, FilterMode& out) {
  return read_enum(in, kFilterModeTexts, out);
}

namespace {

const std::vector<JsonField<AppFilter>>& app_filter_fields() {
  // Function-local static, built on the first call and reused afterwards. The keys equal the
  // member names; the writer in Settings::to_json uses the same keys for app_filter.
  static const std::vector<JsonField<AppFilter>> fields = {
      json_field("mode", &AppFilter::mode),
      json_field("apps", &AppFilter::apps),
  };
  return fields;
}

Result<AppFilter> read_app_filter(JsonReader& in) {
  // Starts from AppFilter{}, so an absent "mode" stays FilterMode::all and an absent "apps" stays
  // empty. required is false here, unlike UserInfo, RuleSetRef and Server.
  return read_struct(in, "AppFilter", app_filter_fields(), false, AppFilter{});
}

const std::vector<JsonField<UserInfo>>& user_info_fields() {
  static const std::vector<JsonField<UserInfo>> fields = {
      json_field("upload", &UserInfo::upload),
      json_field("download", &UserInfo::download),
      json_field("total", &UserInfo::total),
      json_field("expire", &UserInfo::expire),
  };
  return fields;
}

Result<UserInfo> read_user_info(JsonReader& in) {
  return read_struct(in, "UserInfo", user_info_fields(), true, UserInfo{});
}

const std::vector<JsonField<RuleSetRef>>& rule_set_ref_fields() {
  static const std::vector<JsonField<RuleSetRef>> fields = {
      json_field("tag", &RuleSetRef::tag),
      json_field("url", &RuleSetRef::url),
  };
  return fields;
}

Result<std::vector<RuleSetRef>> read_rule_set_refs(JsonReader& in) {
  return read_list<RuleSetRef>(in, [](JsonReader& item) {
    // Each list element is read as its own RuleSetRef with required set to true; an error in any
    // element becomes the error of the whole list.
    return read_struct(item, "RuleSetRef", rule_set_ref_fields(), true, RuleSetRef{});
  });
}

}  // namespace

// The reader fills a temporary and moves it in only on success, so `out` keeps its previous value
// when reading fails. The UserInfo and RuleSetRef list overloads below work the same way.
Result<void> read_value(JsonReader& in, AppFilter& out) {
  Result<AppFilter> r = read_app_filter(in);
  if (!r) return make_error(r.error());
  out = std::move(r).value();
  return {};
}

Result<void> read_value(JsonReader& in, UserInfo& out) {
  Result<UserInfo> r = read_user_info(in);
  if (!r) return make_error(r.error());
  out = std::move(r).value();
  return {};
}

Result<void> read_value(JsonReader& in, std::vector<RuleSetRef>& out) {
  Result<std::vector<RuleSetRef>> r = read_rule_set_refs(in);
  if (!r) return make_error(r.error());
  out = std::move(r).value();
  return {};
}

namespace {

const std::vector<JsonField<Settings>>& settings_fields() {
  // There are 14 entries, one per Settings member, in declaration order; a new member needs a
  // matching entry here and in Settings::to_json.
  static const std::vector<JsonField<Settings>> fields = {
      json_field("mode", &Settings::mode),
      json_field("server", &Settings::server),
      json_field("kill_switch", &Settings::kill_switch),
      json_field("auto_reconnect", &Settings::auto_reconnect),
      json_field("notifications", &Settings::notifications),
      json_field("autostart", &Settings::autostart),
      json_field("auto_connect", &Settings::auto_connect),
      json_field("theme", &Settings::theme),
      json_field("filters", &Settings::filters),
      json_field("app_filter", &Settings::app_filter),
      json_field("ru_direct", &Settings::ru_direct),
      json_field("always_proxy", &Settings::always_proxy),
      json_field("always_direct", &Settings::always_direct),
      json_field("hotkey", &Settings::hotkey),
  };
  return fields;
}

Result<Settings> read_settings(JsonReader& in) {
  // Starts from default_value(), so a stored file that lacks a key gets that key's default, for
  // example server "auto" or hotkey "Ctrl+Alt+P".
  return read_struct(in, "Settings", settings_fields(), false, Settings::default_value());
}

const std::vector<JsonField<Server>>& server_fields() {
  static const std::vector<JsonField<Server>> fields = {
      json_field("key", &Server::key),
      json_field("name", &Server::name),
      json_field("country", &Server::country),
      json_field("host", &Server::host),
      json_field("port", &Server::port),
      json_field("uuid", &Server::uuid),
      json_field("flow", &Server::flow),
      json_field("security", &Server::security),
      json_field("sni", &Server::sni),
      json_field("fingerprint", &Server::fingerprint),
      json_field("public_key", &Server::public_key),
      json_field("short_id", &Server::short_id),
      json_field("network", &Server::network),
      json_field("path", &Server::path),
      json_field("http_host", &Server::http_host),
      json_field("mode", &Server::mode),
  };
  return fields;
}

const std::vector<JsonField<Account>>& account_fields() {
  static const std::vector<JsonField<Account>> fields = {
      json_field("token", &Account::token),
      json_field("sub_url", &Account::sub_url),
      json_field("name", &Account::name),
      json_field("via", &Account::via),
  };
  return fields;
}

const std::vector<JsonField<SubInfo>>& sub_info_fields() {
  static const std::vector<JsonField<SubInfo>> fields = {
      json_field("info", &SubInfo::info),
      json_field("title", &SubInfo::title),
      json_field("fetched_at", &SubInfo::fetched_at),
      json_field("problem", &SubInfo::problem),
  };
  return fields;
}

const std::vector<JsonField<Traffic>>& traffic_fields() {
  static const std::vector<JsonField<Traffic>> fields = {
      json_field("date", &Traffic::date),
      json_field("proxy", &Traffic::proxy),
      json_field("direct", &Traffic::direct),
      json_field("month", &Traffic::month),
      json_field("month_proxy", &Traffic::month_proxy),
      json_field("month_direct", &Traffic::month_direct),
  };
  return fields;
}

const std::vector<JsonField<RoutingRules>>& routing_fields() {
  static const std::vector<JsonField<RoutingRules>> fields = {
      json_field("version", &RoutingRules::version),
      json_field("direct_domain_suffix", &RoutingRules::direct_domain_suffix),
      json_field("direct_ip_cidr", &RoutingRules::direct_ip_cidr),
      json_field("direct_rule_sets", &RoutingRules::direct_rule_sets),
      json_field("dns_direct", &RoutingRules::dns_direct),
      json_field("dns_remote", &RoutingRules::dns_remote),
  };
  return fields;
}

Result<RoutingRules> read_routing(JsonReader& in) {
  // Starts from default_value(), so an absent "direct_domain_suffix" keeps the three default
  // suffixes and an absent "dns_direct" keeps the default resolver.
  return read_struct(in, "RoutingRules", routing_fields(), false, RoutingRules::default_value());
}

Result<Mode> read_mode(JsonReader& in) {
  // The initial value is overwritten when reading succeeds. It is never returned on failure,
  // because then the error is returned instead.
  Mode m = Mode::tun;
  Result<void> r = read_value(in, m);
  if (!r) return make_error(r.error());
  return m;
}

Result<FilterMode> read_filter_mode(JsonReader& in) {
  FilterMode m = FilterMode::all;
  Result<void> r = read_value(in, m);
  if (!r) return make_error(r.error());
  return m;
}

}  // namespace

std::string_view to_text(Mode m) {
  // Indexes the text table by the enum's numeric value, so the text is the same one read_enum
  // accepts.
  return kModeTexts[static_cast<int>(m)];
}
std::string_view to_text(FilterMode m) {
  return kFilterModeTexts[static_cast<int>(m)];
}
std::string_view to_text(ConnState s) {
  return kConnStateTexts[static_cast<int>(s)];
}

Result<Mode> mode_from_json_text(std::string_view text) {
  return from_text<Mode>(text, read_mode);
}
Result<Mode> mode_from_json_value(const nlohmann::json& v) {
  return from_value<Mode>(v, read_mode);
}
Result<FilterMode> filter_mode_from_json_text(std::string_view text) {
  return from_text<FilterMode>(text, read_filter_mode);
}
Result<FilterMode> filter_mode_from_json_value(const nlohmann::json& v) {
  return from_value<FilterMode>(v, read_filter_mode);
}
nlohmann::json mode_to_json(Mode m) {
  return std::string(to_text(m));
}
nlohmann::json filter_mode_to_json(FilterMode m) {
  return std::string(to_text(m));
}

Result<AppFilter> AppFilter::from_json_text(std::string_view text) {
  return from_text<AppFilter>(text, read_app_filter);
}
Result<AppFilter> AppFilter::from_json_value(const nlohmann::json& v) {
  return from_value<AppFilter>(v, read_app_filter);
}

Result<Settings> Settings::from_json_text(std::string_view text) {
  return from_text<Settings>(text, read_settings);
}
Result<Settings> Settings::from_json_value(const nlohmann::json& v) {
  return from_value<Settings>(v, read_settings);
}

nlohmann::json Settings::to_json(const Settings& s) {
  // nlohmann::json's default object keeps its keys sorted, so the output order does not follow
  // this list. The nested app_filter object is written inline with the same keys that
  // app_filter_fields reads.
  return nlohmann::json{
      {"mode", mode_to_json(s.mode)},
      {"server", json_text(s.server)},
      {"kill_switch", s.kill_switch},
      {"auto_reconnect", s.auto_reconnect},
      {"notifications", s.notifications},
      {"autostart", s.autostart},
      {"auto_connect", s.auto_connect},
      {"theme", json_text(s.theme)},
      {"filters", s.filters},
      {"app_filter", nlohmann::json{{"mode", filter_mode_to_json(s.app_filter.mode)},
                                    {"apps", json_text_list(s.app_filter.apps)}}},
      {"ru_direct", s.ru_direct},
      {"always_proxy", json_text_list(s.always_proxy)},
      {"always_direct", json_text_list(s.always_direct)},
      {"hotkey", json_text(s.hotkey)},
  };
}

Result<std::vector<Server>> Server::list_from_json_text(std::string_view text) {
  // The outer lambda reads the top-level array, and the inner one reads each element as a Server
  // with required set to true.
  return from_text<std::vector<Server>>(text, [](JsonReader& in) {
    return read_list<Server>(
        in, [](JsonReader& item) { return read_struct(item, "Server", server_fields(), true, Server{}); });
  });
}

Result<Account> Account::from_json_text(std::string_view text) {
  return from_text<Account>(
      text, [](JsonReader& in) { return read_struct(in, "Account", account_fields(), false, Account{}); });
}

Result<UserInfo> UserInfo::from_json_text(std::string_view text) {
  return from_text<UserInfo>(text, read_user_info);
}

Result<SubInfo> SubInfo::from_json_text(std::string_view text) {
  return from_text<SubInfo>(
      text, [](JsonReader& in) { return read_struct(in, "SubInfo", sub_info_fields(), false, SubInfo{}); });
}

Result<Traffic> Traffic::from_json_text(std::string_view text) {
  return from_text<Traffic>(
      text, [](JsonReader& in) { return read_struct(in, "Traffic", traffic_fields(), false, Traffic{}); });
}

Result<std::vector<RuleSetRef>> RuleSetRef::list_from_json_text(std::string_view text) {
  return from_text<std::vector<RuleSetRef>>(text, read_rule_set_refs);
}
Result<std::vector<RuleSetRef>> RuleSetRef::list_from_json_value(const nlohmann::json& v) {
  return from_value<std::vector<RuleSetRef>>(v, read_rule_set_refs);
}

Result<RoutingRules> RoutingRules::from_json_text(std::string_view text) {
  return from_text<RoutingRules>(text, read_routing);
}
Result<RoutingRules> RoutingRules::from_json_value(const nlohmann::json& v) {
  return from_value<RoutingRules>(v, read_routing);
}

nlohmann::json ConnStatus::to_json(const ConnStatus& c) {
  // An absent mode is written as JSON null, not as an omitted key, so the "mode" key is always
  // present.
  return nlohmann::json{
      {"status", std::string(to_text(c.status))},
      {"since", c.since},
      {"error", json_text(c.error)},
      {"detail", json_text(c.detail)},
      {"mode", c.mode ? mode_to_json(*c.mode) : nlohmann::json(nullptr)},
      {"now", json_text(c.now)},
      {"down_speed", c.down_speed},
      {"up_speed", c.up_speed},
  };
}

}  // namespace rvpn
