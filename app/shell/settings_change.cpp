/*
 * Applies a settings patch from the page by laying its top-level keys over the current settings as
 * JSON, reading the result back through Settings::from_json_value and normalising the user lists
 * before storing and saving. The env.settings_change lock is held for the whole coroutine, so
 * changes run one after another. Side effects are chosen by comparing against a copy of the old
 * settings. A routing change spawns a reconnect as its own task, while a change of server alone is
 * sent live to a running core. Single entries for the normalize command go through the same
 * normalisers.
 */
#include "settings_change.h"

#include <utility>

#include "engine/core_api.h"
#include "normalize.h"
#include "state_files.h"

namespace rvpn::shell {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Runs norm over each entry and drops any entry whose normaliser gives nothing. A result is also
// skipped when it equals the last one kept, so only adjacent duplicates go: results x, x, y, x
// come out as x, y, x.
template <typename Norm>
std::vector<std::string> normalize_list(const std::vector<std::string>& list, Norm norm) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    auto n = norm(entry);
    if (!n) continue;
    if (!out.empty() && out.back() == *n) continue;
    out.push_back(std::move(*n));
  }
  return out;
}

// Lists the fields whose change needs the connection rebuilt. Server, autostart and hotkey are not
// among them, so a change to only those takes the lighter paths below.
bool routing_differs(const Settings& a, const Settings& b) {
  return a.mode != b.mode || a.filters != b.filters || a.app_filter != b.app_filter ||
         a.ru_direct != b.ru_direct || a.always_proxy != b.always_proxy ||
         a.always_direct != b.always_direct || a.kill_switch != b.kill_switch ||
         a.auto_reconnect != b.auto_reconnect;
}

// Tells a running core to use `server` (a server key or "auto"); the answer is not looked at.
asio::awaitable<void> switch_server_live(App& app, const std::string& server) {
  // The reply from send is discarded, so a core that refuses or fails the call does not fail the
  // settings change.
  HttpRequest req = core_api_request(app.api_port, app.api_secret, "PUT", "/proxies/proxy");
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = json{{"name", server}}.dump();
  (void)co_await app.http->send(std::move(req));
}

}  // namespace

std::vector<std::string> normalize_domain_list(const std::vector<std::string>& list) {
  return normalize_list(list, [](const std::string& e) { return normalize_domain(e); });
}

std::vector<std::string> normalize_app_list(const std::vector<std::string>& list) {
  return normalize_list(list, [](const std::string& e) { return normalize_app_name(e); });
}

void normalize_settings_lists(Settings& s) {
  s.always_proxy = normalize_domain_list(s.always_proxy);
  s.always_direct = normalize_domain_list(s.always_direct);
  s.app_filter.apps = normalize_app_list(s.app_filter.apps);
}

asio::awaitable<Result<json>> change_settings(CommandEnv& env, const json& patch) {
  App& app = *env.app;
  // One change at a time from copy to save: two overlapping changes would otherwise each start
  // from their own copy and the later would silently undo the earlier.
  auto serial = co_await env.settings_change.lock();

  // The old settings are copied out so the read lock is released before merging. The copy is also
  // the baseline for every side-effect comparison below.
  const Settings old_settings = *co_await app.settings.read();
  json merged = Settings::to_json(old_settings);
  if (patch.is_object()) {
    // The overlay is shallow: a nested object in the patch replaces the whole member. A patch that
    // is not an object changes nothing, but the settings are still read back, saved and broadcast.
    for (const auto& [key, value] : patch.items()) merged[key] = value;
  }
  auto read_back = Settings::from_json_value(merged);
  // This return happens before any write, so both the stored settings and the settings file stay
  // as they were.
  if (!read_back) co_return Error{"настройки: " + read_back.error()};
  Settings next = std::move(read_back).value();
  normalize_settings_lists(next);

  {
    // The write lock is scoped to the assignment. Saving then runs under a read lock on the stored
    // value.
    auto held = co_await app.settings.write();
    *held = next;
  }
  {
    auto held = co_await app.settings.read();
    (void)ensure_private_dir(app.data_dir);
    // The result of ensure_private_dir is ignored, and the save is attempted either way.
    save_settings(app.data_dir, *held);
  }

  // With no shell, autostart and hotkey are not applied, although the new values are still saved.
  if (next.autostart != old_settings.autostart && env.shell) env.shell->set_autostart(next.autostart);
  if (next.hotkey != old_settings.hotkey && env.shell)
    env.shell->replace_hotkey(old_settings.hotkey, next.hotkey);

  // When routing and server both change, only the reconnect is spawned and the live server switch
  // is skipped.
  if (routing_differs(old_settings, next)) {
    // A running connection is rebuilt with the new settings, in a task of its own.
    env.runtime->spawn([a = env.app] { return reconnect_if_connected(a); });
  } else if (next.server != old_settings.server) {
    // The status is copied out so the connection lock is not held across the HTTP call.
    ConnState status = ConnState::off;
    {
      auto held = co_await app.conn.read();
      status = held->status;
    }
    if (status == ConnState::on) co_await switch_server_live(app, next.server);
  }

  // The broadcast and the returned object carry the normalised settings, which can differ from
  // what the patch sent.
  co_await app.emit_state();
  co_return Settings::to_json(next);
}

// Any kind other than exactly "domain", including an empty or misspelled kind, is treated as a
// program file name.
Result<std::string> normalize_entry(std::string_view kind, std::string_view value) {
  if (kind == "domain") {
    auto n = normalize_domain(value);
    if (!n) return Error{"Это не похоже на адрес сайта"};
    return std::move(*n);
  }
  auto n = normalize_app_name(value);
  if (!n) return Error{"Нужен файл .exe"};
  return std::move(*n);
}

}  // namespace rvpn::shell
