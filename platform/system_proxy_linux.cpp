#include "system_proxy.h"

// The settings backend API is kept behind this switch by GLib.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "text.h"

namespace rvpn {
namespace {

// Serialises every call of this module within the process. The calls are few (start, connect,
// disconnect) and short, and it makes the read-compare-write of a reset atomic with respect to our
// own writes. It also orders our GLib calls in a way thread checkers can see: GLib's own locks
// are futexes they cannot follow.
std::mutex g_calls;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct SchemaUnref {
  void operator()(GSettingsSchema* p) const { g_settings_schema_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

// Makes a fresh main context the thread default for the life of this object, so that the
// GSettings objects made meanwhile queue their change notifications there and not on the
// context of the GTK main loop; pending notifications are delivered (to nobody) on the way out.
class PrivateContext {
 public:
  PrivateContext() {
    // The settings backend is made once per process and keeps the context it is made under: make
    // it under the caller's context first, so it never hangs on to this short-lived one.
    g_object_unref(g_settings_backend_get_default());
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
  }
  ~PrivateContext() {
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

 private:
  GMainContext* ctx_ = nullptr;
};

struct KeySpec {
  const char* name;
  const char* type;  // GVariant type string; enumerations are strings
};

std::string missing_schema_text(std::string_view id) {
  return "схема настроек " + std::string(id) + " не установлена";
}

// The schema `id` when it is installed, has a fixed path and holds every key with its type;
// checked up front because GSettings aborts the process on an unknown schema or key.
Result<SchemaPtr> find_schema(const std::string& id, std::initializer_list<KeySpec> keys) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
  SchemaPtr schema(source ? g_settings_schema_source_lookup(source, id.c_str(), TRUE) : nullptr);
  if (!schema || !g_settings_schema_get_path(schema.get())) return make_error(missing_schema_text(id));
  for (const auto& k : keys) {
    if (!g_settings_schema_has_key(schema.get(), k.name)) return make_error(missing_schema_text(id));
    GSettingsSchemaKey* key = g_settings_schema_get_key(schema.get(), k.name);
    const bool type_ok =
        g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE(k.type));
    g_settings_schema_key_unref(key);
    if (!type_ok) return make_error(missing_schema_text(id));
  }
  return schema;
}

// The proxy settings and their http and https children. Lives inside a PrivateContext.
struct ProxySettings {
  SettingsPtr main, http, https;
};

Result<ProxySettings> open_proxy_settings(std::string_view schema_id) {
  const std::string id(schema_id);
  auto main = find_schema(id, {{"mode", "s"}, {"ignore-hosts", "as"}});
  if (!main) return Error{main.error()};
  auto http = find_schema(id + ".http", {{"host", "s"}, {"port", "i"}});
  if (!http) return Error{http.error()};
  auto https = find_schema(id + ".https", {{"host", "s"}, {"port", "i"}});
  if (!https) return Error{https.error()};
  auto open = [](const SchemaPtr& s) { return SettingsPtr(g_settings_new_full(s.get(), nullptr, nullptr)); };
  return ProxySettings{open(*main), open(*http), open(*https)};
}

Result<void> write_failed(GSettings* s, const char* key) {
  gchar* schema = nullptr;
  g_object_get(s, "schema-id", &schema, nullptr);
  std::string text = "настройка " + std::string(schema ? schema : "") + " " + key + " недоступна для записи";
  g_free(schema);
  return make_error(std::move(text));
}

Result<void> write_mode(const ProxySettings& p, bool on) {
  if (!g_settings_set_string(p.main.get(), "mode", on ? "manual" : "none")) {
    return write_failed(p.main.get(), "mode");
  }
  return {};
}

Result<void> write_server(GSettings* s, const std::string& host, std::uint16_t port) {
  if (!g_settings_set_string(s, "host", host.c_str())) return write_failed(s, "host");
  if (!g_settings_set_int(s, "port", port)) return write_failed(s, "port");
  return {};
}

Result<void> write_ignore_hosts(const ProxySettings& p, const std::vector<std::string>& hosts) {
  std::vector<const gchar*> list;
  for (const auto& h : hosts) list.push_back(h.c_str());
  list.push_back(nullptr);
  if (!g_settings_set_strv(p.main.get(), "ignore-hosts", list.data())) {
    return write_failed(p.main.get(), "ignore-hosts");
  }
  return {};
}

Result<void> write_server_and_bypass(const ProxySettings& p, std::string_view host, std::uint16_t port,
                                     std::string_view override_list) {
  const std::string host_text = to_valid_utf8(host);  // GVariant strings must be UTF-8
  auto r = write_server(p.http.get(), host_text, port);
  if (r) r = write_server(p.https.get(), host_text, port);
  if (r) r = write_ignore_hosts(p, ignore_hosts_from_override(override_list));
  return r;
}

// Pushes the writes of a sequence to the backend, only when all of them succeeded.
Result<void> announce_if_written(Result<void> r) {
  if (r) g_settings_sync();
  return r;
}

std::optional<std::string> server_text(const ProxySettings& p) {
  gchar* mode = g_settings_get_string(p.main.get(), "mode");
  const bool in_use = std::string_view(mode) == "manual" || std::string_view(mode) == "none";
  g_free(mode);
  if (!in_use) return std::nullopt;
  gchar* host = g_settings_get_string(p.http.get(), "host");
  std::string text = std::string(host) + ":" + std::to_string(g_settings_get_int(p.http.get(), "port"));
  g_free(host);
  return text;
}

// "10.*" -> "10.0.0.0/8", "172.16.*" -> "172.16.0.0/16"; none for anything else.
std::optional<std::string> octet_wildcard_to_network(std::string_view entry) {
  if (!entry.ends_with(".*")) return std::nullopt;
  std::string_view rest = entry.substr(0, entry.size() - 2);
  std::string net;
  int octets = 0;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const auto part = rest.substr(0, dot);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc{} || end != part.data() + part.size() ||
        value > 255) {
      return std::nullopt;
    }
    net += (octets ? "." : "") + std::to_string(value);
    ++octets;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    if (dot != std::string_view::npos && rest.empty()) return std::nullopt;  // "10..*"
  }
  if (octets < 1 || octets > 3) return std::nullopt;
  for (int i = octets; i < 4; ++i) net += ".0";
  return net + "/" + std::to_string(8 * octets);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> ignore_hosts_from_override(std::string_view override_list) {
  std::vector<std::string> out;
  while (!override_list.empty()) {
    const auto semi = override_list.find(';');
    const auto entry = trim(override_list.substr(0, semi));
    override_list = semi == std::string_view::npos ? std::string_view{} : override_list.substr(semi + 1);
    if (entry.empty() || entry == "<local>") continue;
    out.push_back(octet_wildcard_to_network(entry).value_or(to_valid_utf8(entry)));
  }
  return out;
}

Result<void> set_proxy_enable(bool on, std::string_view schema_id) {
  const std::lock_guard lock(g_calls);
  PrivateContext ctx;
  auto p = open_proxy_settings(schema_id);
  if (!p) return Error{p.error()};
  return announce_if_written(write_mode(*p, on));
}

Result<void> set_system_proxy(std::string_view host, std::uint16_t port, std::string_view override_list,
                              std::string_view schema_id) {
  const std::lock_guard lock(g_calls);
  PrivateContext ctx;
  auto p = open_proxy_settings(schema_id);
  if (!p) return Error{p.error()};
  return announce_if_written(write_server_and_bypass(*p, host, port, override_list));
}

Result<void> enable_system_proxy(std::string_view host, std::uint16_t port, std::string_view override_list,
                                 std::string_view schema_id) {
  const std::lock_guard lock(g_calls);
  PrivateContext ctx;
  auto p = open_proxy_settings(schema_id);
  if (!p) return Error{p.error()};
  auto r = write_mode(*p, true);
  if (r) r = write_server_and_bypass(*p, host, port, override_list);
  return announce_if_written(std::move(r));
}

std::optional<std::string> read_proxy_server(std::string_view schema_id) {
  const std::lock_guard lock(g_calls);
  PrivateContext ctx;
  auto p = open_proxy_settings(schema_id);
  if (!p) return std::nullopt;
  return server_text(*p);
}

void reset_system_proxy(std::uint16_t port, std::string_view schema_id) {
  const std::lock_guard lock(g_calls);
  PrivateContext ctx;
  auto p = open_proxy_settings(schema_id);
  if (!p) return;
  const auto server = server_text(*p);
  if (!server || *server != "127.0.0.1:" + std::to_string(port)) return;
  // A failed write leaves the proxy as it was and is nobody's to report; the push follows either way.
  (void)write_mode(*p, false);
  g_settings_sync();
}

}  // namespace rvpn
