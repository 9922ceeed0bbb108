// The desktop shell on a real (virtual) display and session bus: the page from the embedded files
// under its policy, the bridge, events, the tray over D-Bus, and the program's single instance,
// hidden start and orderly end on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "../unit/proc_files.h"
#include "async/runtime.h"
#include "commands.h"
#include "engine/engine.h"
#include "gtk_shell.h"
#include "state_files.h"

// Last: Xlib's macros (None, Status, ...) would clash with names above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace rvpn::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How long a wait for something the program does may take before the test gives up. Waits return
// as soon as their condition holds; a web view under the sanitizers on a loaded small machine can
// take well over half a minute to load a page or start the program.
constexpr auto kLongWait = std::chrono::minutes(2);

// Runs the default main context until `done` holds; false after kLongWait.
template <typename Pred>
bool pump_until(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct JsOutcome {
  bool done = false;
  json value;
  std::string error;
};

// Runs `body` as an async function in the page and gives its JSON result or its error text.
JsOutcome js(WebKitWebView* view, const std::string& body) {
  JsOutcome out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<JsOutcome*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (err) {
          o->error = err->message;
          g_error_free(err);
        } else if (v) {
          char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          o->value = text ? json::parse(text, nullptr, false) : json(nullptr);
          g_free(text);
          // The value is left to the script engine: freeing it can meet the engine's result context
          // half torn down and crash inside the engine, now and then on a loaded machine. What is
          // left is the engine's process-wide data, which the leak check already leaves out.
        }
        o->done = true;
      },
      &out);
  EXPECT_TRUE(pump_until([&] { return out.done; })) << body;
  return out;
}

bool window_viewable(const char* title) {
  std::string cmd = std::string("xwininfo -name '") + title + "' 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return false;
  char line[512];
  bool viewable = false;
  while (fgets(line, sizeof line, f)) {
    if (std::string(line).find("Map State: IsViewable") != std::string::npos) viewable = true;
  }
  pclose(f);
  return viewable;
}

// The soft and hard limits on open files of process `pid`, as /proc shows them.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::istringstream limits(testing::read_proc_file("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "rvpn-e2e-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// One shell in this process, set up as the program sets it up.
class ShellE2e : public ::testing::Test {
 protected:
  // One registered application for the suite: the bus keeps an application's paths until exit.
  static void SetUpTestSuite() {
    gtk_init(nullptr, nullptr);
    app_id_ = "test.rorevoru.e2e" + std::to_string(getpid());
    gtk_app_ = gtk_application_new(app_id_.c_str(), G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(gtk_app_), nullptr, nullptr));
  }

  void SetUp() override {
    dir_ = make_temp_dir();
    Server s;
    s.key = "nl-1";
    s.name = "\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1 Амстердам";
    s.country = "nl";
    s.host = "203.0.113.5";
    s.port = 443;
    save_servers(dir_, {s});
    Account a;
    a.sub_url = "https://rorevoru.example/sub/abc";
    a.via = "link";
    save_account(dir_, a);
    Settings chosen;
    chosen.server = "nl-1";
    save_settings(dir_, chosen);

    runtime_->start();
    shell_ = std::make_shared<GtkShell>(gtk_app_, app_id_, "/nonexistent/velto_vpn");
    shell_->create_window();
    AppInit init;
    init.handle = shell_;
    init.data_dir = dir_;
    init.exe_dir = dir_;
    auto app = App::create(std::move(init));
    ASSERT_TRUE(app.ok()) << app.error();
    env_ = std::make_shared<CommandEnv>();
    env_->app = app.value();
    env_->runtime = &*runtime_;
    env_->shell = shell_.get();
    auto tray = shell_->create_tray();
    ASSERT_TRUE(tray.ok()) << tray.error();
    shell_->attach(env_);
    view_ = shell_->page()->view();
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view_); }));
    ASSERT_EQ(js(view_, "return typeof window.bridge;").value, "object");
  }

  void TearDown() override {
    runtime_->stop();
    runtime_->join();
    env_.reset();
    runtime_.reset();
    std::weak_ptr<GtkShell> gone = shell_;
    shell_.reset();
    // Replies of page commands still queued on the main loop hold the state object until they run.
    EXPECT_TRUE(pump_until([&] { return gone.expired(); })) << "the shell outlived its state object";
    // The window's end reaches the X server before the next test looks at windows.
    gdk_display_sync(gdk_display_get_default());
    fs::remove_all(dir_);
  }

  void emit_state() {
    auto app = env_->app;
    runtime_->spawn([app]() { return app->emit_state(); });
  }

  // Sets the connection state through the state object and its broadcast, as the engine does.
  void broadcast_state(ConnState state) {
    auto app = env_->app;
    runtime_->spawn([app, state]() -> boost::asio::awaitable<void> {
      {
        auto conn = co_await app->conn.write();
        conn->status = state;
      }
      co_await app->emit_state();
    });
  }

  static inline std::string app_id_;
  static inline GtkApplication* gtk_app_ = nullptr;
  fs::path dir_;
  // Destroyed in TearDown, before the shell's end is checked: tasks still queued when it stopped
  // (a window event's visit task) hold the state object until their frames are destroyed with it.
  std::optional<Runtime> runtime_{std::in_place, 2, 2};
  std::shared_ptr<GtkShell> shell_;
  std::shared_ptr<CommandEnv> env_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(ShellE2e, BridgeAnswersCommandsAndRejectsWhatIsNotOurs) {
  auto state = js(view_, "return await window.bridge.invoke('get_state');");
  ASSERT_TRUE(state.error.empty()) << state.error;
  EXPECT_EQ(state.value["rules_updated_at"], 0);
  EXPECT_EQ(state.value["servers"][0]["key"], "nl-1");

  auto normalized = js(
      view_,
      "return await window.bridge.invoke('normalize', {kind: 'domain', value: 'HTTPS://A.Example.com/x'});");
  EXPECT_EQ(normalized.value, "a.example.com");
  auto refused = js(
      view_,
      "try { await window.bridge.invoke('normalize', {kind: 'domain', value: 'nodot'}); return 'resolved'; } "
      "catch (e) { return e; }");
  EXPECT_EQ(refused.value, "Это не похоже на адрес сайта");
  auto unknown = js(
      view_, "try { await window.bridge.invoke('Get_State'); return 'resolved'; } catch (e) { return e; }");
  EXPECT_EQ(unknown.value, "command Get_State not found");

  // Messages refused before they are read say which limit they broke.
  auto deep =
      js(view_,
         "try { await window.bridge.invoke('get_state', {a: JSON.parse('['.repeat(70) + ']'.repeat(70))});"
         " return 'resolved'; } catch (e) { return e; }");
  EXPECT_EQ(deep.value, "message nested too deeply");
  auto large =
      js(view_,
         "try { await window.bridge.invoke('get_state', {a: 'x'.repeat(1 << 20)}); return 'resolved'; }"
         " catch (e) { return e; }");
  EXPECT_EQ(large.value, "message too large");

  // The message channel without the bridge's secret reaches no command.
  auto forged = js(view_,
                   "return await window.webkit.messageHandlers.rvpn.postMessage("
                   "JSON.stringify({k: 'invoke', n: 'quit_app', a: {}}));");
  EXPECT_EQ(json::parse(forged.value.get<std::string>())["error"], "refused");
}

TEST_F(ShellE2e, PolicyBlocksInlineScriptEvalAndNavigationAway) {
  auto eval = js(view_, "try { eval('1'); return 'ran'; } catch (e) { return 'blocked'; }");
  EXPECT_EQ(eval.value, "blocked");
  auto inline_script =
      js(view_,
         "const s = document.createElement('script'); s.textContent = 'window.inlineRan = 1';"
         "document.body.appendChild(s); await new Promise((r) => setTimeout(r, 0));"
         "return window.inlineRan === undefined;");
  EXPECT_EQ(inline_script.value, true);
  auto fetch = js(
      view_, "try { await fetch('rvpn://app/app.js'); return 'fetched'; } catch (e) { return 'blocked'; }");
  EXPECT_EQ(fetch.value, "blocked");

  // The navigation is tried after the script has returned: a result that comes back while the page
  // may be going away is a value of a context WebKit tears down, which it crashes on freeing.
  js(view_,
     "setTimeout(() => { location.href = 'https://example.org/'; window.__navTried = 1; }, 0); return 0;");
  js(view_, "window.open('https://example.org/'); return 0;");
  auto after = js(view_,
                  "while (!window.__navTried) await new Promise((r) => setTimeout(r, 10));"
                  "return await window.bridge.invoke('get_state').then(() => location.href);");
  EXPECT_EQ(after.value, kPageUrl);
}

TEST_F(ShellE2e, StateEventsReachThePageAndTheWindowShowsIt) {
  js(view_, "window.__got = []; window.bridge.listen('state', (p) => window.__got.push(p)); return 0;");
  emit_state();
  JsOutcome got;
  ASSERT_TRUE(pump_until([&] {
    got = js(view_, "return window.__got.length;");
    return got.value.is_number() && got.value.get<int>() >= 1;
  }));
  // Another broadcast (from a command the page runs at start) may arrive too; each shows the state.
  auto payload = js(view_, "return window.__got[window.__got.length - 1];");
  EXPECT_EQ(payload.value["conn"]["status"], "off");
  EXPECT_FALSE(payload.value.contains("rules_updated_at"));

  shell_->show_main_window();
  ASSERT_TRUE(pump_until([&] { return window_viewable("RorevORU alpha"); }));
  // Let the page draw its state once more before the picture is taken.
  js(view_,
     "await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));"
     "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 0;");
  bool shot = false;
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (s) {
          fs::create_directories(RVPN_ARTIFACT_DIR);
          cairo_surface_write_to_png(s, RVPN_ARTIFACT_DIR "/shell_window.png");
          cairo_surface_destroy(s);
        }
        *static_cast<bool*>(data) = true;
      },
      &shot);
  ASSERT_TRUE(pump_until([&] { return shot; }));
  EXPECT_TRUE(fs::exists(RVPN_ARTIFACT_DIR "/shell_window.png"));

  // Closing only hides.
  GdkEvent* close = gdk_event_new(GDK_DELETE);
  close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(shell_->window()))));
  gtk_main_do_event(close);
  gdk_event_free(close);
  ASSERT_TRUE(pump_until([&] { return !window_viewable("RorevORU alpha"); }));
  EXPECT_NE(shell_->window(), nullptr);
}

TEST_F(ShellE2e, PageWindowFunctionsHideShowAndRecolour) {
  js(view_, "await window.bridge.window.show(); return 0;");
  ASSERT_TRUE(pump_until([&] { return window_viewable("RorevORU alpha"); }));
  js(view_, "await window.bridge.window.setBackgroundColor('#16110e'); return 0;");
  GdkRGBA bg{};
  webkit_web_view_get_background_color(view_, &bg);
  EXPECT_NEAR(bg.red, 0x16 / 255.0, 1e-6);
  // A text that is no colour changes nothing.
  js(view_, "await window.bridge.window.setBackgroundColor('url(javascript:1)'); return 0;");
  webkit_web_view_get_background_color(view_, &bg);
  EXPECT_NEAR(bg.red, 0x16 / 255.0, 1e-6);
  js(view_, "await window.bridge.window.hide(); return 0;");
  ASSERT_TRUE(pump_until([&] { return !window_viewable("RorevORU alpha"); }));
}

// Presses the keys named by their X key symbols (modifiers first) together and lets them go, as a
// keyboard would, on the display connection that holds the hotkey's grab. True once the last key's
// press has reached that connection, which it does only through the grab.
//
// Now and then, on a loaded machine, Xvfb delivers no event at all for a press of synthetic keys
// although the grab is in place, the keyboard is free and nothing is left pressed; the same press
// again goes through. A press whose event has not arrived once the server has answered and the
// queue has been read never arrives, so pressing again cannot toggle twice.
bool press_together(const std::vector<const char*>& keysyms) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XAutoRepeatOff(display);  // one press, however slowly the server gets to the release
  std::vector<KeyCode> codes;
  for (const char* name : keysyms) codes.push_back(XKeysymToKeycode(display, XStringToKeysym(name)));
  struct Watch {
    KeyCode key;
    bool pressed = false;
  } watch{codes.back()};
  const GdkFilterFunc seen = [](GdkXEvent* xev, GdkEvent*, gpointer data) {
    const auto* e = static_cast<const XEvent*>(xev);
    auto* w = static_cast<Watch*>(data);
    if (e->type == KeyPress && e->xkey.keycode == w->key) w->pressed = true;
    return GDK_FILTER_CONTINUE;
  };
  gdk_window_add_filter(nullptr, seen, &watch);
  for (int attempt = 0; attempt < 3 && !watch.pressed; ++attempt) {
    for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
      XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
    // The events are in the queue once XSync has returned; the main loop hands them to the filters.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!watch.pressed && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  gdk_window_remove_filter(nullptr, seen, &watch);
  return watch.pressed;
}

TEST_F(ShellE2e, TheHotkeyTogglesTheConnectionWithAndWithoutShift) {
  struct Case {
    const char* setting;
    std::vector<const char*> keys;
  };
  std::string bound;
  for (const Case& c :
       {Case{"Ctrl+Alt+P", {"Control_L", "Alt_L", "p"}}, Case{"Ctrl+Shift+K", {"Control_L", "Shift_L", "k"}},
        Case{"Alt+Shift+F5", {"Alt_L", "Shift_L", "F5"}}}) {
    // A toggle while connecting disconnects, which needs no server and no network.
    broadcast_state(ConnState::connecting);
    ASSERT_TRUE(pump_until([&] { return shell_->tray()->view().tooltip == "RorevORU: подключаемся…"; }));
    // Replaced as a settings change replaces it; the grab is with the X server once it has run.
    shell_->replace_hotkey(bound, c.setting);
    bound = c.setting;
    bool replaced = false;
    post_to_main([&] { replaced = true; });
    ASSERT_TRUE(pump_until([&] { return replaced; }));
    gdk_display_sync(gdk_display_get_default());

    ASSERT_TRUE(press_together(c.keys)) << c.setting << ": the press never reached the grab";
    EXPECT_TRUE(pump_until([&] { return shell_->tray()->view().tooltip == "RorevORU: не подключено"; }))
        << c.setting << " did not toggle";
  }
}

// A stand-in tray host: owns the watcher name and records the items that register.
class TrayHost {
 public:
  TrayHost() {
    GError* err = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    EXPECT_NE(bus_, nullptr);
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
        "<arg type='s' direction='in'/></method></interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    GDBusInterfaceVTable vt{};
    vt.method_call = [](GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
      const char* name = nullptr;
      g_variant_get(params, "(&s)", &name);
      static_cast<TrayHost*>(self)->registered = name;
      g_dbus_method_invocation_return_value(inv, nullptr);
    };
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vt, this,
                                      nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          nullptr, nullptr, nullptr, nullptr);
  }
  ~TrayHost() {
    g_bus_unown_name(owner_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }

  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method,
                 GVariant* params) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, dest.c_str(), path, iface, method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
    }
    return r;
  }
  std::string tooltip(const std::string& dest) {
    GVariant* r = call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    const char* title = nullptr;
    g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string out = title;
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }
  std::vector<std::string> labels(const std::string& dest) {
    GVariant* r = call(dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<std::string> out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      GVariant* props = g_variant_get_child_value(item, 1);
      const char* label = nullptr;
      const char* type = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) {
        out.push_back(label);
      } else if (g_variant_lookup(props, "type", "&s", &type)) {
        out.push_back(std::string("-") + type);
      }
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  std::string registered;

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  unsigned owner_ = 0;
};

TEST_F(ShellE2e, TrayFollowsEachStateAndItsMenuDrivesTheWindow) {
  // The client's tray is served by the main context of this thread; the host calls from it too,
  // so every call runs in a thread of its own.
  TrayHost host;
  ASSERT_TRUE(pump_until([&] { return !host.registered.empty(); }));
  const std::string dest = host.registered;
  EXPECT_EQ(dest, shell_->tray()->bus_name());

  auto on_side = [&](auto f) {
    std::optional<decltype(f())> out;
    std::thread t([&] { out = f(); });
    EXPECT_TRUE(pump_until([&] { return out.has_value(); }));
    t.join();
    return *out;
  };
  EXPECT_EQ(on_side([&] { return host.tooltip(dest); }), "RorevORU: не подключено");
  struct Case {
    ConnState state;
    const char* tooltip;
    const char* toggle;
  };
  for (const Case& c : {Case{ConnState::connecting, "RorevORU: подключаемся…", "Отключить"},
                        Case{ConnState::on, "RorevORU: подключено", "Отключить"},
                        Case{ConnState::reconnecting, "RorevORU: переподключаемся…", "Отключить"},
                        Case{ConnState::error, "RorevORU: ошибка подключения", "Подключить"},
                        Case{ConnState::off, "RorevORU: не подключено", "Подключить"}}) {
    // The state goes through the state object and its broadcast, as the engine's does, so that a
    // broadcast from elsewhere (a page command) shows the same state.
    broadcast_state(c.state);
    ASSERT_TRUE(pump_until([&] { return shell_->tray()->view().tooltip == c.tooltip; }));
    EXPECT_EQ(on_side([&] { return host.tooltip(dest); }), c.tooltip);
    EXPECT_EQ(on_side([&] { return host.labels(dest); }),
              (std::vector<std::string>{c.toggle, "Выбрать сервер…", "-separator", "Открыть RorevORU",
                                        "-separator", "Выход"}));
  }

  // "Выбрать сервер…" shows the window and opens the server list.
  js(view_, "window.__tabs = []; window.bridge.listen('open-tab', (t) => window.__tabs.push(t)); return 0;");
  on_side([&] {
    GVariant* r = host.call(dest, "/MenuBar", "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    return true;
  });
  ASSERT_TRUE(pump_until([&] { return window_viewable("RorevORU alpha"); }));
  JsOutcome tabs;
  ASSERT_TRUE(pump_until([&] {
    tabs = js(view_, "return window.__tabs;");
    return tabs.value.size() == 1;
  }));
  EXPECT_EQ(tabs.value[0], "servers");

  // A left click (Activate) brings a hidden window back.
  gtk_widget_hide(GTK_WIDGET(shell_->window()));
  gdk_display_sync(gdk_display_get_default());
  ASSERT_FALSE(window_viewable("RorevORU alpha"));
  on_side([&] {
    GVariant* r = host.call(dest, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                            g_variant_new("(ii)", 10, 10));
    if (r) g_variant_unref(r);
    return true;
  });
  ASSERT_TRUE(pump_until([&] { return window_viewable("RorevORU alpha"); }));

  // "Выход" runs the quit sequence, which ends with the exit request.
  on_side([&] {
    GVariant* r = host.call(dest, "/MenuBar", "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", 6, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    return true;
  });
  ASSERT_TRUE(pump_until([&] { return fs::exists(dir_ / "traffic.json"); }));
}

// A stand-in notification server on the session bus, recording title and body of each Notify.
class NotificationServer {
 public:
  NotificationServer() {
    GError* err = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    GDBusInterfaceVTable vt{};
    vt.method_call = [](GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
      const char* summary = nullptr;
      const char* body = nullptr;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr,
                    nullptr, nullptr);
      static_cast<NotificationServer*>(self)->shown.emplace_back(summary, body);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
    };
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info_->interfaces[0], &vt, this,
                                      nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) {
          static_cast<NotificationServer*>(self)->ready = true;
        },
        nullptr, this, nullptr);
  }
  ~NotificationServer() {
    g_bus_unown_name(owner_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }
  std::vector<std::pair<std::string, std::string>> shown;
  bool ready = false;

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  unsigned owner_ = 0;
};

TEST_F(ShellE2e, NotificationsShowOnlyWhenEnabledWithTheBodyEscaped) {
  NotificationServer server;
  ASSERT_TRUE(pump_until([&] { return server.ready; }));
  shell_->notify_user(false, "off", "never shown");
  shell_->notify_user(true, "Доступна новая версия", "<b>1.2</b> & more");
  ASSERT_TRUE(pump_until([&] { return !server.shown.empty(); }));
  ASSERT_EQ(server.shown.size(), 1u);
  EXPECT_EQ(server.shown[0].first, "Доступна новая версия");
  EXPECT_EQ(server.shown[0].second, "&lt;b&gt;1.2&lt;/b&gt; &amp; more");
}

// The program itself: hidden start at login, hand-over to the running instance, end on SIGTERM.
TEST(Program, AutostartHiddenSecondStartShowsFirstAndSignalQuitsCleanly) {
  const fs::path home = make_temp_dir();
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  auto start = [](bool autostart) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (autostart) {
        execl(VELTO_VPN_PATH, VELTO_VPN_PATH, "--autostart", static_cast<char*>(nullptr));
      } else {
        execl(VELTO_VPN_PATH, VELTO_VPN_PATH, static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    return pid;
  };
  auto wait_exit = [](pid_t pid) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const fs::path data = home / "data" / "example.rorevoru.vpn";
  const fs::path entry = home / "config" / "autostart" / "example.rorevoru.vpn.desktop";

  const pid_t first = start(true);
  // Set-up is over once the start-at-login entry (on by default) is written.
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (!fs::exists(entry) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_FALSE(window_viewable("RorevORU alpha"));
  // It raised its soft limit on open files to the hard one.
  const auto [soft, hard] = open_file_limits(first);
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);
  // Everything in the data folder is the user's only, also what the web view keeps there.
  const fs::path hsts = data / "web" / "cache" / "hsts-storage.sqlite";
  const auto stored_by = std::chrono::steady_clock::now() + kLongWait;
  while (!fs::exists(hsts) && std::chrono::steady_clock::now() < stored_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(hsts));
  auto mode = [](fs::perms p) {
    std::ostringstream text;
    text << std::oct << static_cast<unsigned>(p);
    return text.str();
  };
  EXPECT_EQ(mode(fs::status(data).permissions()), "700");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) continue;  // the web view may remove a file meanwhile
    if (fs::is_directory(st)) {
      EXPECT_EQ(mode(st.permissions()), "700") << it->path();
    } else {
      EXPECT_EQ(mode(st.permissions() & (fs::perms::group_all | fs::perms::others_all)), "0") << it->path();
    }
  }

  EXPECT_EQ(wait_exit(start(false)), 0);
  const auto shown_by = std::chrono::steady_clock::now() + kLongWait;
  while (!window_viewable("RorevORU alpha") && std::chrono::steady_clock::now() < shown_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(window_viewable("RorevORU alpha"));

  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
  EXPECT_TRUE(fs::exists(data / "traffic.json"));
  fs::remove_all(home);
}

}  // namespace
}  // namespace rvpn::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
