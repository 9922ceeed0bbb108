#include "engine/core_api.h"

namespace rvpn {

HttpRequest core_api_request(std::uint16_t port, std::string_view secret, std::string_view method,
                             std::string_view path) {
  HttpRequest req;
  req.method = std::string(method);
  req.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  // Sensitive: never carried to another origin, though the core answers no redirects.
  req.headers.push_back({"Authorization", "Bearer " + std::string(secret), true});
  req.timeout = kCoreApiTimeout;
  return req;
}

}  // namespace rvpn
