#include "quit.h"

#include "state_files.h"

namespace rvpn::shell {

namespace asio = boost::asio;

asio::awaitable<void> quit_sequence(std::shared_ptr<CommandEnv> env) {
  App& app = *env->app;
  // The visit close, the disconnect and the last usage report run here, in that order, once the
  // back-end client and the connection engine are part of the build; without the engine no core
  // runs and the system proxy was never switched on.
  {
    auto traffic = co_await app.traffic.lock();
    save_traffic(app.data_dir, "traffic.json", *traffic);
  }
  if (env->shell) env->shell->exit_app(0);
}

void spawn_quit(const std::shared_ptr<CommandEnv>& env) {
  env->runtime->spawn([env]() { return quit_sequence(env); });
}

}  // namespace rvpn::shell
