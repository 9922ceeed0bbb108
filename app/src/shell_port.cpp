#include "shell_port.h"

#include <memory>

namespace rvpn {

boost::asio::awaitable<bool> apply_tray_view(ShellPort& shell, TrayView view) {
  namespace asio = boost::asio;
  auto init = [&shell](auto handler, TrayView v) {
    // The handler must run on the task's executor, never inline on the UI thread.
    auto ex = asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    shell.post_tray_update(std::move(v), [ex, shared](bool found) {
      asio::post(ex, [shared, found]() mutable { (*shared)(found); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      init, asio::use_awaitable, std::move(view));
}

}  // namespace rvpn
