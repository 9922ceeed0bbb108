#include "backend/subscription_fetch.h"

#include <memory>
#include <optional>

#include "device_id.h"
#include "net/http_text.h"
#include "os_info.h"
#include "state_files.h"
#include "subscription.h"

namespace rvpn {

DeviceInfo current_device() {
  // Without a machine id the computer's name stands in for it, and without that a fixed text.
  const std::optional<std::string> host = host_name();
  return DeviceInfo{choose_machine_id(machine_id(), host), os_product_name(), host ? *host : computer_name()};
}

boost::asio::awaitable<Result<Subscription>> fetch_subscription(HttpClient& http, std::string link,
                                                                DeviceInfo device, std::int64_t now) {
  if (!link.starts_with("https://") && !link.starts_with("http://"))
    co_return make_error("Это не ссылка. Скопируйте ссылку подписки целиком.");

  HttpRequest req;
  req.url = std::move(link);
  req.max_body = kMaxSubscriptionBytes;
  req.follow_redirects = true;  // over http and https only; the client refuses every other scheme
  req.headers = {
      {"x-hwid", device_hwid(device.machine_id)}, {"x-device-os", "Linux"},      {"x-ver-os", device.os_name},
      {"x-device-model", device.computer},        {"accept", "text/plain, */*"},
  };
  for (const auto& h : req.headers) {
    if (!is_safe_header_value(h.value)) {
      co_return make_error(network_error_text(
          HttpError{HttpErrorKind::other, "a device header holds a control character", std::nullopt}));
    }
  }

  // The status decides first: the body of an answer that is no success is not read.
  auto body = std::make_shared<std::string>();
  req.sink = [body](const HttpResponse& answer, std::string_view chunk) {
    if (answer.status < 200 || answer.status > 299) return false;
    body->append(chunk);
    return true;
  };
  auto sending = http.send(std::move(req));
  HttpResult sent = co_await std::move(sending);
  const HttpResponse* head = sent.ok() ? &sent.value() : sent.error().head ? &*sent.error().head : nullptr;
  if (!head) co_return make_error(network_error_text(sent.error()));
  if (head->status == 404) co_return make_error("Подписка не найдена. Проверьте ссылку.");
  if (head->status < 200 || head->status > 299)
    co_return make_error("Сервер подписки ответил " + http_status_text(head->status) + ".");
  if (!sent.ok()) co_return make_error(network_error_text(sent.error()));  // the body failed

  std::optional<std::vector<Server>> parsed = parse_subscription_body_within(*body, kMaxSubscriptionLinks);
  if (!parsed) co_return make_error(std::string(kTooManyServersText));
  Result<std::vector<Server>> servers = real_servers(std::move(*parsed));
  if (!servers) co_return make_error(servers.error());
  // A list the server list file could not be read back with is refused whole: the cached servers
  // stay as they are.
  if (servers_file_size(*servers) > kMaxStateFileBytes)
    co_return make_error(std::string(kTooManyServersText));

  Subscription out;
  out.servers = std::move(servers).value();
  out.info.info = parse_subscription_userinfo(head->header("subscription-userinfo"));
  out.info.title = parse_profile_title(head->header("profile-title"));
  out.info.fetched_at = now;
  co_return out;
}

}  // namespace rvpn
