#include "quit.h"

#include "backend/backend_client.h"
#include "state_files.h"

namespace rvpn::shell {

namespace asio = boost::asio;

asio::awaitable<void> quit_sequence(std::shared_ptr<CommandEnv> env) {
  App& app = *env->app;
  auto* client = dynamic_cast<BackendClient*>(&app.backend());
  if (client) {
    // The visit's final record goes out on a task of its own; the quit does not wait for it.
    auto ending = visit_end(app, client->visits(), client->env());
    co_await std::move(ending);
  }
  // The disconnect stops the core, switches the system proxy off and keeps any later connect (a
  // watchdog reconnect queued behind it) from starting a core that would outlive the program.
  co_await app.close();
  if (client) {
    // The last usage report, given up after 3 seconds.
    auto flushing = client->flush_usage(app);
    co_await std::move(flushing);
  }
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
