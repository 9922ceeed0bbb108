/*
 * Parses and compares version texts, turns the back end's version answer into an UpdateInfo object
 * and runs the periodic check. fetch_update_info builds that object, stores it in UpdateState and
 * emits it as event "update". UpdateTask::run waits the first delay, then repeats pass and the
 * period wait. pass records the latest version through note_latest before it tests availability,
 * and notifies only when the version is available and differs from the one recorded before.
 */
#include "backend/update_check.h"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/backend_api.h"
#include "engine/engine.h"
#include "text.h"
#include "version.h"

namespace rvpn {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Digits build up in 64 bits and are checked after each one, so the value cannot overflow: "+7"
// gives 7, "4294967296" and "1a" give 0.
std::uint32_t version_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement that contains `from` is not
  // matched again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

ParsedVersion parse_version(std::string_view text) {
  ParsedVersion v;
  std::string_view core = text;
  // Only the first dash splits: "1.2-rc-1" gives the core "1.2" and pre "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.pre = std::string(text.substr(dash + 1));
  }
  // Each dot ends a piece, so a trailing dot adds an empty piece read as 0: "1.2." gives [1, 2,
  // 0].
  for (;;) {
    const auto dot = core.find('.');
    v.numbers.push_back(version_number(core.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  v.release = v.pre.empty();
  return v;
}

bool is_newer(const ParsedVersion& candidate, const ParsedVersion& current) {
  // Vectors compare lexicographically: "1.10" gives [1, 10], which beats [1, 9].
  if (candidate.numbers != current.numbers) return candidate.numbers > current.numbers;
  // With equal numbers, "1.0" beats "1.0-beta" because only the first is a release.
  if (candidate.release != current.release) return candidate.release;
  // std::string compares bytes as unsigned values; a proper prefix is the smaller.
  return candidate.pre > current.pre;
}

std::string latest_version(const json& answer) {
  if (!answer.is_object()) return {};
  const auto it = answer.find("version");
  if (it == answer.end() || !it->is_string()) return {};
  std::string_view v = it->get_ref<const std::string&>();
  while (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

std::string update_notice_body(std::string latest) {
  // "2.0-beta.1" reads "2.0 beta.1" in the notice.
  replace_all(latest, "-alpha", " alpha");
  replace_all(latest, "-beta", " beta");
  return "Версия " + latest + ". Откройте приложение и нажмите «Обновить».";
}

json UpdateState::info() const {
  std::lock_guard lock(mu_);
  return cache_ ? *cache_ : json(nullptr);
}

void UpdateState::store(const json& info) {
  std::lock_guard lock(mu_);
  cache_ = info;
}

bool UpdateState::note_latest(const std::string& latest) {
  std::lock_guard lock(mu_);
  // last_notified_ starts empty, so the first non-empty version counts as new.
  const bool differs = last_notified_ != latest;
  last_notified_ = latest;
  return differs;
}

asio::awaitable<Result<json>> fetch_update_info(App& app, UpdateState& state, BackendEnv env) {
  ApiRequest request;
  request.path = "/app/api/desktop/version";
  auto asking = api_request(*app.http, std::move(env.origin), std::move(request));
  Result<json> answer = co_await std::move(asking);
  if (!answer) co_return Error{answer.error()};

  const std::string latest = latest_version(*answer);
  // An answer without a version text is never reported as available.
  const bool available = !latest.empty() && is_newer(parse_version(latest), parse_version(kAppVersion));
  json notes = nullptr;
  // notes stays null unless the answer is an object with a "notes" member of any type.
  if (answer->is_object()) {
    if (auto it = answer->find("notes"); it != answer->end()) notes = *it;
  }
  json info = json::object();
  info["available"] = available;
  info["checked_at"] =
      std::chrono::duration_cast<std::chrono::seconds>(app.clock().time_since_epoch()).count();
  info["current"] = std::string(kAppVersion);
  info["latest"] = json_text(latest);
  info["notes"] = std::move(notes);
  state.store(info);
  if (app.handle) app.handle->emit_event("update", info);
  co_return info;
}

UpdateTask::UpdateTask(std::shared_ptr<App> app, std::shared_ptr<UpdateState> state, BackendEnv env,
                       UpdateOptions options)
    : app_(std::move(app)), state_(std::move(state)), env_(std::move(env)), options_(options) {}

asio::awaitable<void> UpdateTask::pass() {
  auto checking = fetch_update_info(*app_, *state_, env_);
  Result<json> info = co_await std::move(checking);
  if (!info) co_return;
  // "latest" is always set by fetch_update_info, but json_text may yield a non-string, hence the
  // type test.
  const json& latest_value = (*info)["latest"];
  const std::string latest = latest_value.is_string() ? latest_value.get<std::string>() : std::string();
  const bool is_new = state_->note_latest(latest);
  const json& available = (*info)["available"];
  // A version first seen while it is not newer is not announced later, since note_latest has
  // already recorded it.
  if (!(available.is_boolean() && available.get<bool>()) || !is_new) co_return;
  bool notifications = false;
  {
    // The settings guard lives only inside this block, so it is released before the notification
    // is sent.
    auto settings = co_await app_->settings.read();
    notifications = settings->notifications;
  }
  notify_user(app_->handle.get(), notifications, kUpdateTitle, update_notice_body(latest));
}

asio::awaitable<void> UpdateTask::run() {
  // The timer runs on this coroutine's executor and is reused for every period.
  asio::steady_timer timer(co_await asio::this_coro::executor, options_.first_delay);
  co_await timer.async_wait(asio::use_awaitable);
  for (;;) {
    co_await pass();
    timer.expires_after(options_.period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> update_task(std::shared_ptr<App> app, std::shared_ptr<UpdateState> state,
                                  BackendEnv env, UpdateOptions options) {
  UpdateTask task(std::move(app), std::move(state), std::move(env), options);
  co_await task.run();
}

}  // namespace rvpn
