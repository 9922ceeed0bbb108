/*
 * Maps each page command name to an argument spec and a coroutine body, and runs it.
 * dispatch_command looks the name up in kCommands, check_args copies only the declared keys after
 * their type checks, and the body is spawned on the CommandEnv's runtime, whose task hands the
 * Result to the reply callback. Most bodies forward to the App and its back end, reaching
 * back-end-only services through a dynamic_cast to BackendClient and desktop services through
 * ShellControl. The tray and the hotkey reuse the same path through spawn_toggle.
 */
#include "commands.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "backend/backend_client.h"
#include "backend/login.h"
#include "page/links.h"
#include "page/problem_report.h"
#include "page/process_list.h"
#include "page/share.h"
#include "quit.h"
#include "settings_change.h"
#include "text.h"

namespace rvpn::shell {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// text requires a JSON string; any accepts every value, including null, arrays and objects.
enum class ArgType { text, any };

struct ArgSpec {
  std::string_view name;
  ArgType type;
};

using Body = asio::awaitable<Result<json>> (*)(std::shared_ptr<CommandEnv>, json);

struct CommandRow {
  std::string_view name;
  std::array<ArgSpec, 2> args;  // unused slots have an empty name
  Body body;
};

// The back end the installed client talks to; the default one for a state object without it.
BackendEnv backend_env(App& app) {
  if (auto* client = dynamic_cast<BackendClient*>(&app.backend())) return client->env();
  return {};
}

asio::awaitable<Result<json>> cmd_get_state(std::shared_ptr<CommandEnv> env, json) {
  co_return co_await state_with_rules_time(*env->app);
}

asio::awaitable<Result<json>> cmd_set_settings(std::shared_ptr<CommandEnv> env, json args) {
  // The patch key is present because check_args answers with an error without it; its value may be
  // any JSON.
  co_return co_await change_settings(*env, args["patch"]);
}

asio::awaitable<Result<json>> cmd_normalize(std::shared_ptr<CommandEnv>, json args) {
  // get_ref needs string values; check_args has already required both keys to be strings, and any
  // exception here would become an error reply through the dispatcher's catch.
  auto r = normalize_entry(args["kind"].get_ref<const std::string&>(),
                           args["value"].get_ref<const std::string&>());
  if (!r) co_return Error{r.error()};
  co_return json(std::move(r).value());
}

asio::awaitable<Result<json>> cmd_connect(std::shared_ptr<CommandEnv> env, json) {
  Result<void> r = co_await env->app->connect();
  if (!r) co_return Error{r.error()};
  co_return json(nullptr);
}

asio::awaitable<Result<json>> cmd_disconnect(std::shared_ptr<CommandEnv> env, json) {
  // Disconnect yields no failure result, so the page always receives null.
  co_await env->app->disconnect();
  co_return json(nullptr);
}

// The outcome of the attempt reaches the page through the state event.
asio::awaitable<Result<json>> cmd_toggle(std::shared_ptr<CommandEnv> env, json) {
  co_await toggle_task(env->app);
  co_return json(nullptr);
}

asio::awaitable<Result<json>> cmd_ping_servers(std::shared_ptr<CommandEnv> env, json) {
  co_await env->app->ping_servers();
  co_return json(nullptr);
}

asio::awaitable<Result<json>> cmd_refresh_subscription(std::shared_ptr<CommandEnv> env, json) {
  Result<void> r = co_await env->app->backend().refresh_account(*env->app);
  if (!r) co_return Error{r.error()};
  co_return json(nullptr);
}

asio::awaitable<Result<json>> cmd_login_link(std::shared_ptr<CommandEnv> env, json args) {
  std::string url = args["url"].get<std::string>();
  auto signing_in = login_link(*env->app, std::move(url), backend_env(*env->app));
  Result<void> r = co_await std::move(signing_in);
  if (!r) co_return Error{r.error()};
  co_return json(nullptr);
}

asio::awaitable<Result<json>> cmd_logout(std::shared_ptr<CommandEnv> env, json) {
  std::shared_ptr<App> app = env->app;
  // The lambda holds its own shared_ptr copy, keeping the App alive for as long as logout keeps
  // the function.
  std::function<asio::awaitable<void>()> disconnect = [app] { return app->disconnect(); };
  auto signing_out = logout(*app, std::move(disconnect), backend_env(*app));
  co_await std::move(signing_out);
  co_return json(nullptr);
}

BackendClient* backend_client(App& app) {
  return dynamic_cast<BackendClient*>(&app.backend());
}

asio::awaitable<Result<json>> cmd_track(std::shared_ptr<CommandEnv> env, json args) {
  // Without a BackendClient the visit is not tracked and the page still gets null, unlike
  // check_update and install_update, which answer kNotAvailable.
  if (auto* client = backend_client(*env->app)) {
    auto tracking = client->visits().track(args["tab"].get<std::string>());
    co_await std::move(tracking);
  }
  co_return json(nullptr);
}

asio::awaitable<Result<json>> cmd_check_update(std::shared_ptr<CommandEnv> env, json) {
  auto* client = backend_client(*env->app);
  if (!client) co_return Error{std::string(kNotAvailable)};
  auto checking = fetch_update_info(*env->app, *client->updates(), client->env());
  Result<json> info = co_await std::move(checking);
  co_return info;
}

asio::awaitable<Result<json>> cmd_install_update(std::shared_ptr<CommandEnv> env, json) {
  auto* client = backend_client(*env->app);
  if (!client) co_return Error{std::string(kNotAvailable)};
  InstallOptions options;
  // Installing may end the program: the callback asks the shell to exit with code 0, and does
  // nothing when the env has no shell.
  options.exit_app = [env] {
    if (env->shell) env->shell->exit_app(0);
  };
  auto installing = install_update(env->app, client->install_flag(), client->env(), std::move(options));
  Result<json> outcome = co_await std::move(installing);
  co_return outcome;
}

asio::awaitable<Result<json>> cmd_list_processes(std::shared_ptr<CommandEnv>, json) {
  co_return list_running_programs();
}

asio::awaitable<Result<json>> cmd_pick_exe(std::shared_ptr<CommandEnv> env, json) {
  ShellControl* shell = env->shell;
  // pick_exe receives the dialog opener as a function, so the shell's pick_program is reached only
  // from inside that task.
  OpenFileDialog open = [shell](FileChoice done) { shell->pick_program(std::move(done)); };
  auto picking = pick_exe(std::move(open));
  Result<json> picked = co_await std::move(picking);
  co_return picked;
}

asio::awaitable<Result<json>> cmd_run_diagnostics(std::shared_ptr<CommandEnv> env, json) {
  auto running = run_diagnostics(*env->app, env->diag_targets);
  json answer = co_await std::move(running);
  co_return answer;
}

asio::awaitable<Result<json>> cmd_send_report(std::shared_ptr<CommandEnv> env, json args) {
  std::string origin = backend_env(*env->app).origin;
  auto sending = send_report(*env->app, std::move(args["diag"]), std::move(origin));
  Result<json> answer = co_await std::move(sending);
  co_return answer;
}

asio::awaitable<Result<json>> cmd_share_link(std::shared_ptr<CommandEnv> env, json) {
  auto sharing = share_link(*env->app);
  Result<json> answer = co_await std::move(sharing);
  co_return answer;
}

// The system's opener behind every link that leaves the program.
LinkOpener shell_opener(ShellControl* shell) {
  return [shell](const std::string& url) { return shell->open_link(url); };
}

asio::awaitable<Result<json>> cmd_open_url(std::shared_ptr<CommandEnv> env, json args) {
  // The link goes through open_external_link with the shell's opener rather than straight to the
  // shell; either a refused link or the opener's failure becomes the error reply.
  Result<void> opened = open_external_link(shell_opener(env->shell), args["url"].get<std::string>());
  if (!opened) co_return Error{opened.error()};
  co_return json(nullptr);
}

asio::awaitable<Result<json>> cmd_miniapp_url(std::shared_ptr<CommandEnv> env, json args) {
  std::string origin = backend_env(*env->app).origin;
  auto building = miniapp_url(*env->app, args["tab"].get<std::string>(), args["theme"].get<std::string>(),
                              std::move(origin));
  std::string address = co_await std::move(building);
  co_return json_text(address);
}

asio::awaitable<Result<json>> cmd_login_telegram(std::shared_ptr<CommandEnv> env, json) {
  ShellControl* shell = env->shell;
  LoginShell login_shell;
  login_shell.open_link = [opener = shell_opener(shell)](const std::string& url) {
    return open_external_link(opener, url);
  };
  // The login flow gets two shell abilities: opening links through the same checked path as
  // open_url, and raising the main window.
  login_shell.show_main_window = [shell] { shell->show_window(); };
  auto signing_in = login_telegram(env->app, std::move(login_shell), backend_env(*env->app));
  Result<void> started = co_await std::move(signing_in);
  if (!started) co_return Error{started.error()};
  co_return json(nullptr);
}

asio::awaitable<Result<json>> cmd_quit_app(std::shared_ptr<CommandEnv> env, json) {
  // The reply is null as soon as spawn_quit returns.
  spawn_quit(env);
  co_return json(nullptr);
}

// An empty name marks an unused argument slot, which check_args skips.
constexpr ArgSpec kNone{};

// The page's commands: their names, page arguments and bodies.
const std::array<CommandRow, 23> kCommands{{
    {"get_state", {kNone, kNone}, cmd_get_state},
    {"connect", {kNone, kNone}, cmd_connect},
    {"disconnect", {kNone, kNone}, cmd_disconnect},
    {"toggle", {kNone, kNone}, cmd_toggle},
    {"ping_servers", {kNone, kNone}, cmd_ping_servers},
    {"refresh_subscription", {kNone, kNone}, cmd_refresh_subscription},
    {"set_settings", {ArgSpec{"patch", ArgType::any}, kNone}, cmd_set_settings},
    {"normalize", {ArgSpec{"kind", ArgType::text}, ArgSpec{"value", ArgType::text}}, cmd_normalize},
    {"list_processes", {kNone, kNone}, cmd_list_processes},
    {"pick_exe", {kNone, kNone}, cmd_pick_exe},
    {"run_diagnostics", {kNone, kNone}, cmd_run_diagnostics},
    {"send_report", {ArgSpec{"diag", ArgType::any}, kNone}, cmd_send_report},
    {"share_link", {kNone, kNone}, cmd_share_link},
    {"open_url", {ArgSpec{"url", ArgType::text}, kNone}, cmd_open_url},
    {"miniapp_url", {ArgSpec{"tab", ArgType::text}, ArgSpec{"theme", ArgType::text}}, cmd_miniapp_url},
    {"login_link", {ArgSpec{"url", ArgType::text}, kNone}, cmd_login_link},
    {"login_telegram", {kNone, kNone}, cmd_login_telegram},
    {"logout", {kNone, kNone}, cmd_logout},
    {"track", {ArgSpec{"tab", ArgType::text}, kNone}, cmd_track},
    {"check_update", {kNone, kNone}, cmd_check_update},
    {"update_info", {kNone, kNone}, nullptr},  // answered on the calling thread, see dispatch
    {"install_update", {kNone, kNone}, cmd_install_update},
    {"quit_app", {kNone, kNone}, cmd_quit_app},
}};

// A linear scan for the exact, case-sensitive name over the table's rows. No match makes
// dispatch_command return false.
const CommandRow* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Only the argument keys the command takes, each checked for its type; "" when all are right.
std::string check_args(const CommandRow& command, const json& args, json& out) {
  // out starts as an empty object, so a command without arguments receives {} even when the page
  // sent null or an array.
  out = json::object();
  for (const auto& a : command.args) {
    if (a.name.empty()) continue;
    const std::string key(a.name);
    // Args that are not an object (null, an array, a string) count as missing every key. A command
    // without arguments still accepts them, since the loop never gets this far.
    const bool present = args.is_object() && args.contains(key);
    if (!present) return "command " + std::string(command.name) + " missing required key " + key;
    const json& v = args.at(key);
    if (a.type == ArgType::text && !v.is_string()) {
      return "invalid args `" + key + "` for command `" + std::string(command.name) + "`: expected a string";
    }
    // Keys not in the spec are dropped: {"url":"x","extra":1} for open_url yields {"url":"x"}.
    out[key] = v;
  }
  return {};
}

}  // namespace

// The value is the marker's modification time in whole seconds. A missing marker, or a time at or
// before 1970, gives 0.
std::int64_t rules_updated_at(const std::filesystem::path& data_dir) {
  struct stat st {};
  const auto marker = data_dir / "rules" / ".checked";
  if (::stat(marker.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
}

asio::awaitable<json> state_with_rules_time(App& app) {
  json state = co_await app.snapshot();
  state["rules_updated_at"] = rules_updated_at(app.data_dir);
  co_return state;
}

bool dispatch_command(const std::shared_ptr<CommandEnv>& env, std::string_view name, const json& args,
                      CommandReply reply) {
  const CommandRow* command = find_command(name);
  if (!command) return false;
  // update_info is the table's only row with a null body; it is answered synchronously, and
  // argument checking is skipped.
  if (!command->body) {
    // `update_info`: the cached result of the last successful update check, null before one.
    auto* client = backend_client(*env->app);
    reply(client ? client->updates()->info() : json(nullptr));
    return true;
  }
  json checked;
  if (auto fault = check_args(*command, args, checked); !fault.empty()) {
    reply(Error{std::move(fault)});
    return true;
  }
  // The task captures env, so the CommandEnv and its App stay alive until the reply is sent, even
  // after the caller lets go of its reference.
  env->runtime->spawn([env, body = command->body, checked = std::move(checked),
                       reply = std::move(reply)]() mutable -> asio::awaitable<void> {
    // Result needs a starting value. Both paths below overwrite it, and the catch turns any
    // exception from argument access or from the body into an error reply, so reply is still
    // called once.
    Result<json> out = Error{"internal error"};
    try {
      out = co_await body(env, std::move(checked));
    } catch (const std::exception& e) {
      out = Error{e.what()};
    }
    reply(std::move(out));
  });
  return true;
}

void spawn_toggle(const std::shared_ptr<CommandEnv>& env) {
  // The same body as the page's `toggle`; its outcome reaches the page and tray by the broadcast.
  dispatch_command(env, "toggle", json::object(), [](Result<json>) {});
}

}  // namespace rvpn::shell
