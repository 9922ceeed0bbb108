#include "gtk_link_opener.h"

#include <gio/gio.h>

namespace rvpn::shell {

Result<void> open_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error && error->message ? error->message : "не удалось открыть ссылку";
  if (error) g_error_free(error);
  return Error{std::move(text)};
}

}  // namespace rvpn::shell
