#include "gtk_link_opener.h"

#include <gio/gio.h>

#include "file_mode.h"

namespace rvpn::shell {

Result<void> open_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  bool launched = false;
  // The handler (a browser, a messenger) may be started as our child: it gets the session's umask,
  // not the client's private one.
  with_session_umask([&] { launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error); });
  if (launched) return {};
  std::string text = error && error->message ? error->message : "не удалось открыть ссылку";
  if (error) g_error_free(error);
  return Error{std::move(text)};
}

}  // namespace rvpn::shell
