/*
 * Answers the page's share request: share_link copies the stored subscription link under the
 * account's read lock, then share_answer refuses an empty link, encodes it as QR and returns it
 * with its SVG.
 */
#include "page/share.h"

#include "engine/engine.h"
#include "page/qr_svg.h"
#include "text.h"

namespace rvpn {

Result<nlohmann::json> share_answer(const std::string& url) {
  if (url.empty()) return Error{std::string(kNoShareLinkText)};
  auto symbol = encode_qr(url);
  if (!symbol) return Error{"QR-код: " + symbol.error()};
  nlohmann::json out = nlohmann::json::object();
  out["url"] = json_text(url);
  out["qr"] = qr_to_svg(*symbol);
  return out;
}

boost::asio::awaitable<Result<nlohmann::json>> share_link(App& app) {
  std::string url;
  {
    auto account = co_await app.account.read();
    url = account->sub_url;
  }
  co_return share_answer(url);
}

}  // namespace rvpn
