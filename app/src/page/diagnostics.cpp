/*
 * Runs the diagnostics page's checks one after another, each awaited before the next begins, and
 * collects their step objects into an array that diag_hint reads for the advice. Connection status
 * and mode are read once into a Snapshot, which decides whether the DNS and sites steps run.
 * Shared App state (connection, subscription, pings, servers) is copied out under read guards that
 * end at a closing brace. The blocking calls, getaddrinfo and libcurl through the local proxy, go
 * through run_within, so the coroutine waits no longer than a deadline.
 */
#include "page/diagnostics.h"

#include <curl/curl.h>
#include <netdb.h>

#include <memory>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "engine/engine.h"
#include "engine/latency.h"
#include "net/http_client.h"
#include "net/run_within.h"
#include "text.h"

namespace rvpn {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Blocks for as long as the system resolver takes, which is why dns_step calls it only through
// run_within. Only the socket type is hinted, so an address of any family counts; the list is
// freed whether or not the call succeeded.
bool resolves(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  const bool ok = rc == 0 && found != nullptr;
  if (found) ::freeaddrinfo(found);
  return ok;
}

// Ends the transfer at the first byte of the body: the check needs only the answer's status.
std::size_t stop_at_body(char*, std::size_t, std::size_t, void*) {
  // Returning a count other than size times nmemb makes libcurl end the transfer with a write
  // error.
  return 0;
}

// One GET through the HTTP proxy at 127.0.0.1:`port`; the status of the answer once its head has
// arrived (the body is not read), or none when no answer came (the proxy client not built included).
std::optional<long> get_through_proxy(const std::string& url, std::uint16_t port,
                                      std::chrono::milliseconds timeout) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  const std::string agent = default_user_agent();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  // An empty list sends every host through the proxy and overrides any no_proxy setting from the
  // environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its time-outs, since this runs on the detached thread
  // run_within starts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &stop_at_body);
  // Whatever ends the transfer (its end, the stop at the body, a failure while the body comes), a
  // final answer's status is known once its head has arrived; the proxy's own answer to a tunnel
  // request is not counted here, so a refused tunnel leaves it at 0.
  (void)curl_easy_perform(curl);
  // Stays 0 when no final answer's head arrived, which the check below turns into none.
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  if (code <= 0) return std::nullopt;
  return code;
}

// The connection state as read once at the start; changes during the checks do not alter which
// steps run.
struct Snapshot {
  bool connected = false;
  bool tun = false;
};

// Both probes always run, the site after the resolver, even when the resolver answered. The
// resolver's latency is shown when it has one, else the site's: resolver none and site 35 gives
// "Есть, отклик 35 мс"; both none fails the step.
asio::awaitable<json> internet_step(const DiagTargets& t) {
  auto resolver_probe = tcp_probe(t.resolver_host, t.resolver_port, t.tcp_deadline);
  const std::optional<std::uint32_t> resolver = co_await std::move(resolver_probe);
  auto site_probe = tcp_probe(t.ru_site_host, t.ru_site_port, t.tcp_deadline);
  const std::optional<std::uint32_t> site = co_await std::move(site_probe);
  const auto ms = resolver ? resolver : site;
  if (!ms) co_return check_item("internet", "Интернет", false, "Нет соединения. Проверьте Wi‑Fi или кабель.");
  co_return check_item("internet", "Интернет", true, "Есть, отклик " + std::to_string(*ms) + " мс");
}

// The refresh is awaited first, and its failure decides the step with its error text as the note.
// Expiry 0 means no end; otherwise an expiry not before the current Unix second is active, so one
// equal to now passes.
asio::awaitable<json> sub_step(App& app) {
  auto refreshing = app.backend().refresh_account(app);
  Result<void> refreshed = co_await std::move(refreshing);
  std::uint64_t expire = 0;
  {
    auto sub = co_await app.sub.read();
    expire = sub->info.expire;
  }
  const auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(app.clock().time_since_epoch()).count();
  if (!refreshed) co_return check_item("sub", "Подписка", false, refreshed.error());
  if (expire == 0) co_return check_item("sub", "Подписка", true, "Активна");
  if (expire >= static_cast<std::uint64_t>(now_seconds)) {
    const auto date = format_local_date(expire > static_cast<std::uint64_t>(INT64_MAX)
                                            ? std::nullopt
                                            : std::optional<std::int64_t>(static_cast<std::int64_t>(expire)));
    co_return check_item("sub", "Подписка", true, "Активна до " + date.value_or(""));
  }
  co_return check_item("sub", "Подписка", false, "Закончилась. Продлите во вкладке «Подписка».");
}

// Awaits ping_servers before copying the pings, then copies the servers under a separate guard;
// servers without a measured latency are skipped, and none measured fails the step.
asio::awaitable<json> server_step(App& app) {
  auto pinging = app.ping_servers();
  co_await std::move(pinging);
  PingMap pings;
  {
    auto guard = co_await app.pings.read();
    pings = *guard;
  }
  std::vector<Server> servers;
  {
    auto guard = co_await app.servers.read();
    servers = *guard;
  }
  const auto best = fastest_server(servers, pings);
  if (!best) co_return check_item("server", "Серверы", false, "Ни один сервер не ответил");
  co_return check_item("server", "Серверы", true,
                       best->first + " отвечает, " + std::to_string(best->second) + " мс");
}

// getaddrinfo cannot be stopped once started, so it runs on its own thread under dns_deadline;
// host and port are captured by value because that thread may outlive this frame. A passed
// deadline and a failed lookup both fail the step.
asio::awaitable<json> dns_step(const DiagTargets& t) {
  std::function<bool()> lookup = [host = t.search_host, port = t.search_port] {
    return resolves(host, port);
  };
  auto resolving = run_within(std::move(lookup), t.dns_deadline);
  std::optional<bool> found = co_await std::move(resolving);
  if (found.value_or(false)) co_return check_item("dns", "DNS", true, "Запросы идут через VPN");
  co_return check_item("dns", "DNS", false, "Имена сайтов не определяются");
}

asio::awaitable<json> sites_step(App& app, const DiagTargets& t, bool tun) {
  std::optional<long> status;
  if (tun) {
    HttpRequest request;
    request.url = t.sites_url;
    request.timeout = t.sites_timeout;
    // Only the status counts: the transfer stops at the body's first piece, and a failure after the
    // head (the stop included) still carries the status.
    request.sink = [](const HttpResponse&, std::string_view) { return false; };
    auto sending = app.http->send(std::move(request));
    HttpResult reply = co_await std::move(sending);
    if (reply)
      status = reply.value().status;
    else if (reply.error().head)
      status = reply.error().head->status;
  } else {
    std::function<std::optional<long>()> fetch = [url = t.sites_url, port = app.proxy_port,
                                                  limit = t.sites_timeout] {
      return get_through_proxy(url, port, limit);
    };
    // The transfer's own time-out ends it; the deadline only guards against a stuck library call.
    auto fetching = run_within(std::move(fetch), t.sites_timeout + std::chrono::seconds(2));
    // The outer optional is empty when the deadline passed or no thread could start; the inner one
    // when no answer came through the proxy.
    std::optional<std::optional<long>> got = co_await std::move(fetching);
    if (got) status = *got;
  }
  // Statuses 1 to 399 pass, so the expected 204 and any redirect count while 403 or 500 do not.
  if (status && *status > 0 && *status < 400)
    co_return check_item("sites", "Сайты через VPN", true, t.sites_name + " открывается");
  co_return check_item("sites", "Сайты через VPN", false, t.sites_name + " не открылся за 10 с");
}

}  // namespace

// ok is null for a step that was not judged, as with sites while the VPN is off; diag_hint passes
// such steps over.
json check_item(std::string_view id, std::string_view title, std::optional<bool> ok, std::string_view note) {
  json out = json::object();
  out["id"] = json_text(id);
  out["title"] = json_text(title);
  out["ok"] = ok ? json(*ok) : json(nullptr);
  out["note"] = json_text(note);
  return out;
}

// A time localtime_r cannot convert, or text that does not fit the buffer (strftime gives 0),
// yields none.
std::optional<std::string> format_local_date(std::optional<std::int64_t> unix_seconds) {
  if (!unix_seconds) return std::nullopt;
  const auto secs = static_cast<std::time_t>(*unix_seconds);
  std::tm local{};
  if (!localtime_r(&secs, &local)) return std::nullopt;
  char text[64];
  if (std::strftime(text, sizeof text, "%d.%m.%Y", &local) == 0) return std::nullopt;
  return std::string(text);
}

// Servers are matched to pings by key but reported by name; the strict less-than keeps the earlier
// server on a tie, so latencies 40, 25, 25 pick the second.
std::optional<std::pair<std::string, std::uint32_t>> fastest_server(
    const std::vector<Server>& servers, const std::map<std::string, std::optional<std::uint32_t>>& pings) {
  std::optional<std::pair<std::string, std::uint32_t>> best;
  for (const auto& s : servers) {
    const auto it = pings.find(s.key);
    if (it == pings.end() || !it->second) continue;
    if (!best || *it->second < best->second) best = std::make_pair(s.name, *it->second);
  }
  return best;
}

// Steps whose ok is missing, null or true are skipped; ids other than internet, sub and server get
// the general advice. No failed step, an empty array included, gives the all-clear text.
std::string diag_hint(const json& steps) {
  for (const auto& step : steps) {
    const auto ok = step.find("ok");
    if (ok == step.end() || !ok->is_boolean() || ok->get<bool>()) continue;
    const std::string id = step.value("id", "");
    if (id == "internet") return "Сначала нужен интернет без VPN.";
    if (id == "sub") return "Продлите подписку во вкладке «Подписка».";
    if (id == "server") {
      return "Серверы не отвечают: возможно, мешает защита провайдера. Попробуйте другой сервер или "
             "отправьте журнал.";
    }
    return "Похоже, мешает защита провайдера. Попробуйте другой сервер или отправьте журнал, мы посмотрим.";
  }
  return "Всё в порядке. Если что-то не открывается, отправьте журнал, мы посмотрим.";
}

// The first three steps always run, so a run yields four steps when off or in proxy mode and five
// in TUN mode.
asio::awaitable<json> run_diagnostics(App& app, DiagTargets targets) {
  Snapshot snap;
  {
    auto conn = co_await app.conn.read();
    snap.connected = conn->status == ConnState::on || conn->status == ConnState::reconnecting;
    snap.tun = conn->mode == Mode::tun;
  }
  json steps = json::array();
  auto checking_internet = internet_step(targets);
  json internet = co_await std::move(checking_internet);
  steps.push_back(std::move(internet));
  auto checking_sub = sub_step(app);
  json sub = co_await std::move(checking_sub);
  steps.push_back(std::move(sub));
  auto checking_servers = server_step(app);
  json server = co_await std::move(checking_servers);
  steps.push_back(std::move(server));
  if (!snap.connected) {
    steps.push_back(
        check_item("sites", "Сайты через VPN", std::nullopt, "VPN выключен: включите и проверьте ещё раз"));
  } else {
    if (snap.tun) {
      auto checking_dns = dns_step(targets);
      json dns = co_await std::move(checking_dns);
      steps.push_back(std::move(dns));
    }
    auto checking_sites = sites_step(app, targets, snap.tun);
    json sites = co_await std::move(checking_sites);
    steps.push_back(std::move(sites));
  }
  json out = json::object();
  // The hint is taken before the steps are moved into the answer, so diag_hint never reads a
  // moved-from value.
  out["hint"] = diag_hint(steps);
  out["steps"] = std::move(steps);
  co_return out;
}

}  // namespace rvpn
