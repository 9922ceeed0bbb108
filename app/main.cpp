// velto_vpn: the desktop client's entry. One instance per user session (a second start hands over
// to the running one and ends); the window stays hidden when started at login with --autostart.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "async/runtime.h"
#include "backend/backend_client.h"
#include "backend/hourly_refresh.h"
#include "backend/update_check.h"
#include "backend/usage.h"
#include "backend/visits.h"
#include "commands.h"
#include "engine/engine.h"
#include "engine/traffic_monitor.h"
#include "file_limit.h"
#include "file_mode.h"
#include "gtk_shell.h"
#include "quit.h"
#include "state_files.h"
#include "version.h"

namespace {

using namespace rvpn;
using namespace rvpn::shell;

struct Program {
  bool autostart = false;
  bool set_up = false;
  bool quitting = false;
  int failure = 0;
  std::string app_id;
  GtkApplication* gtk_app = nullptr;
  Runtime runtime;
  std::shared_ptr<GtkShell> shell;
  std::shared_ptr<CommandEnv> env;
};

void fail(Program& p, const std::string& text) {
  std::fprintf(stderr, "RorevORU не запустился: %s\n", text.c_str());
  p.failure = 1;
  g_application_quit(G_APPLICATION(p.gtk_app));
}

// The session ending, `systemctl --user stop` or a closed terminal run the same orderly quit as
// the tray's quit item, so the system proxy never keeps naming a port nobody serves.
gboolean on_stop_signal(gpointer data) {
  auto& p = *static_cast<Program*>(data);
  if (p.quitting) return G_SOURCE_CONTINUE;
  p.quitting = true;
  if (p.env) {
    spawn_quit(p.env);
  } else {
    g_application_quit(G_APPLICATION(p.gtk_app));
  }
  return G_SOURCE_CONTINUE;
}

void set_up(Program& p) {
  const std::filesystem::path data_dir = std::filesystem::path(g_get_user_data_dir()) / p.app_id;
  if (auto r = ensure_private_dir(data_dir); !r) return fail(p, r.error());
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(p, "папка программы: " + ec.message());

  p.runtime.start();
  p.shell = std::make_shared<GtkShell>(p.gtk_app, p.app_id, program, data_dir);
  p.shell->create_window();

  AppInit init;
  init.handle = p.shell;
  init.data_dir = data_dir;
  init.exe_dir = program.parent_path();
  // The HTTP client's transfers run on the runtime's own threads.
  init.make_http = [ex = p.runtime.executor()] {
    HttpClientOptions options;
    options.executor = ex;
    return HttpClient::create(std::move(options));
  };
  auto backend = std::make_shared<BackendClient>();
  init.backend = backend;
  auto app = App::create(std::move(init));
  if (!app) return fail(p, app.error());
  p.env = std::make_shared<CommandEnv>();
  p.env->app = std::move(app).value();
  p.env->runtime = &p.runtime;
  p.env->shell = p.shell.get();

  if (auto r = p.shell->create_tray(); !r) return fail(p, r.error());
  p.shell->attach(p.env);

  // No task that could hold the settings lock runs yet, so this wait is short.
  auto a = p.env->app;
  const Settings settings = p.runtime.block_on(
      [a]() -> boost::asio::awaitable<Settings> { co_return *co_await a->settings.read(); }());
  p.runtime.spawn([a = p.env->app] { return traffic_monitor(a); });
  p.runtime.spawn([a = p.env->app] { return hourly_refresh(a); });
  p.runtime.spawn([a = p.env->app, backend] {
    return usage_task(a, backend->usage(), backend->env(), backend->usage_options());
  });
  p.runtime.spawn([a = p.env->app, backend] { return update_task(a, backend->updates(), backend->env()); });
  p.shell->set_autostart(settings.autostart);
  p.shell->replace_hotkey("", settings.hotkey);
  if (settings.auto_connect) dispatch_command(p.env, "connect", nlohmann::json::object(), [](auto) {});
  if (!p.autostart) {
    p.shell->show_main_window();
    spawn_visit_start(p.runtime.executor(), p.env->app);
  }

  g_application_hold(G_APPLICATION(p.gtk_app));
  p.set_up = true;
}

void on_activate(GtkApplication*, gpointer data) {
  auto& p = *static_cast<Program*>(data);
  if (p.set_up) {
    // A second start handed over to this instance.
    p.shell->show_main_window();
    return;
  }
  if (p.failure == 0) set_up(p);
}

}  // namespace

int main(int argc, char** argv) {
  // Every file of the client is its user's only, also those its helpers make (the web view's
  // storage and cache, the proxy core's log); before any thread or helper process starts.
  make_created_files_private();
  // A latency run holds a socket per server at once; what the session's soft limit leaves is not
  // enough for a large subscription. A failure leaves the limit as it was.
  (void)raise_open_file_limit();
  Program p;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--autostart") == 0) p.autostart = true;
  }
  p.app_id = application_id(kServiceOrigin);
  p.gtk_app = gtk_application_new(p.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(p.gtk_app, "activate", G_CALLBACK(on_activate), &p);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_stop_signal, &p);

  // Our own arguments are read above; GTK gets only the program name.
  char* only_name[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(p.gtk_app), 1, only_name);

  p.runtime.stop();
  p.runtime.join();
  const int code = p.failure ? p.failure : (p.shell ? p.shell->exit_code() : status);
  p.env.reset();
  p.shell.reset();
  g_object_unref(p.gtk_app);
  return code;
}
