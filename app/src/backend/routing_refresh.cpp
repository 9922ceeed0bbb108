#include "backend/routing_refresh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "backend/backend_api.h"
#include "rule_sets.h"
#include "state_files.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerName = ".checked";

// A rule set's address: one beginning with "/" lies on the back end's origin.
std::string rule_set_address(const std::string& url, const std::string& origin) {
  return url.starts_with('/') ? origin + url : url;
}

bool marker_is_fresh(const App& app) {
  const auto checked = rules_checked_at(app.data_dir);
  if (!checked) return false;
  const auto age = app.clock() - *checked;
  return age < kRoutingRefreshInterval;  // a marker from the future is negative, so fresh
}

// Fetches the rules; a readable answer replaces the held rules and routing.json.
boost::asio::awaitable<void> fetch_rules(App& app, const BackendEnv& env) {
  ApiRequest req{"GET", "/app/api/desktop/routing", "", {}};
  auto asking = api_request(*app.http, env.origin, std::move(req));
  Result<nlohmann::json> answer = co_await std::move(asking);
  if (!answer) co_return;
  Result<RoutingRules> rules = RoutingRules::from_json_value(*answer);
  if (!rules) co_return;
  // Through a temporary file: a crash mid-write must not leave a truncated routing.json.
  (void)write_text_atomic(app.data_dir, "routing.json", compact_text(*rules));
  *co_await app.routing.write() = std::move(rules).value();
}

// Downloads one rule set into the rules folder; false when the pass is no longer complete.
boost::asio::awaitable<bool> download_rule_set(App& app, const BackendEnv& env, const RuleSetRef& ref,
                                               std::size_t max_bytes) {
  HttpRequest req;
  req.url = rule_set_address(ref.url, env.origin);
  req.follow_redirects = true;
  req.max_body = max_bytes;
  // The status decides first: the body of an answer that is no success is not read.
  auto body = std::make_shared<std::string>();
  req.sink = [body](const HttpResponse& head, std::string_view chunk) {
    if (head.status < 200 || head.status > 299) return false;
    body->append(chunk);
    return true;
  };
  auto sending = app.http->send(std::move(req));
  HttpResult got = co_await std::move(sending);
  if (!got.ok()) {
    // A successful answer over the cap is not saved, but would only come again: the pass stays
    // complete. Any other failure may pass, so it is retried on the next call.
    const HttpError& e = got.error();
    const bool over_cap =
        e.kind == HttpErrorKind::too_large && e.head && e.head->status >= 200 && e.head->status <= 299;
    co_return over_cap;
  }
  const HttpResponse& res = got.value();
  if (res.status < 200 || res.status > 299) co_return false;
  if (body->size() < kMinRuleSetBytes) co_return false;
  // A file that could not be written must be fetched again next time, so it spoils the pass.
  co_return write_text_atomic(rules_dir(app.data_dir), ref.tag + ".srs", *body).ok();
}

// Copies `from` to `to` unless something is there by then. The copy is made under a temporary name
// and linked into place, so that a copy cut short (a full disk) never shows under the name, and a
// file another pass put there meanwhile is neither replaced nor removed.
void copy_unless_present(const fs::path& from, const fs::path& to) {
  std::string tmp = (to.parent_path() / ".shipped-XXXXXX").string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return;
  ::close(fd);
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) (void)::link(tmp.c_str(), to.c_str());  // fails when something is there: it stays
  ::unlink(tmp.c_str());
}

// Copies every entry of exe_dir/rules that data_dir/rules lacks; existing files are never replaced.
void copy_shipped_rule_sets(const App& app) {
  std::error_code ec;
  fs::directory_iterator it(app.exe_dir / "rules", ec);
  if (ec) return;
  const fs::path target_dir = rules_dir(app.data_dir);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path target = target_dir / it->path().filename();
    std::error_code status_ec;
    (void)fs::status(target, status_ec);
    if (!status_ec) continue;  // its metadata can be read: something is there already
    copy_unless_present(it->path(), target);
  }
}

}  // namespace

fs::path rules_marker(const fs::path& data_dir) {
  return rules_dir(data_dir) / kMarkerName;
}

std::optional<std::chrono::system_clock::time_point> rules_checked_at(const fs::path& data_dir) {
  struct stat st {};
  // Only a file marks a pass; anything else in its place reads as no marker.
  if (::stat(rules_marker(data_dir).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

boost::asio::awaitable<void> refresh_routing(App& app, bool force, BackendEnv env,
                                             std::size_t max_rule_set_bytes) {
  (void)ensure_private_dir(rules_dir(app.data_dir));

  if (force || !marker_is_fresh(app)) {
    co_await fetch_rules(app, env);

    std::vector<RuleSetRef> refs = (co_await app.routing.read())->direct_rule_sets;
    bool complete = true;
    for (const RuleSetRef& ref : refs) {
      if (!is_valid_rule_set_tag(ref.tag)) continue;
      auto downloading = download_rule_set(app, env, ref, max_rule_set_bytes);
      const bool downloaded = co_await std::move(downloading);
      if (!downloaded) complete = false;
    }
    if (complete) (void)write_text_atomic(rules_dir(app.data_dir), kMarkerName, "");
  }
  copy_shipped_rule_sets(app);
}

}  // namespace rvpn
