/*
 * Implements the GTK desktop shell: it builds the frameless window holding the page view, the tray
 * icon, the global hotkey, notifications and the start-at-login entry, and routes page commands
 * and tray clicks to the command environment. Functions that may run on other threads capture a
 * weak pointer to `alive_` and post to the main thread, checking it there before touching any
 * member. The command environment is held weakly and locked for each use, so every entry point
 * does nothing once it is gone. `create_window` and `create_tray` build the widgets; `attach`
 * supplies the environment and enables hotkeys.
 */
#include "gtk_shell.h"

#include <gdk/gdkx.h>
#include <keybinder.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "autostart.h"
#include "backend/visits.h"
#include "gtk_file_dialog.h"
#include "gtk_link_opener.h"
#include "quit.h"
#include "shortcut.h"
#include "tray_icons.h"
#include "version.h"

namespace rvpn::shell {

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 760;
constexpr int kMinHeight = 600;

void on_hotkey(const char*, void* data) {
  // Called on the main thread on key press only; the toggle runs as a task.
  auto* env = static_cast<std::weak_ptr<CommandEnv>*>(data);
  if (auto e = env->lock()) spawn_toggle(e);
}

// The window's icon: the logo in its own colours.
void set_window_icon(GtkWindow* window) {
  // The image's bytes come in A, R, G, B order per pixel; the loop below reorders them into the
  // pixbuf's R, G, B, A layout.
  const TrayImage img = draw_tray_icon(TrayIconKind::active);
  if (img.argb.empty()) return;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height);
  if (!pixbuf) return;
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // Rows may be padded, so each row starts at `y * stride` rather than at `y * width * 4`.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* src = &img.argb[(static_cast<std::size_t>(y) * img.width + x) * 4];
      guchar* dst = pixels + y * stride + x * 4;
      dst[0] = src[1];
      dst[1] = src[2];
      dst[2] = src[3];
      dst[3] = src[0];
    }
  }
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

}  // namespace

std::string application_id(std::string_view origin) {
  auto host = origin.substr(origin.find("://") == std::string_view::npos ? 0 : origin.find("://") + 3);
  host = host.substr(0, std::min(host.find('/'), host.find(':')));
  std::vector<std::string> labels;
  std::size_t start = 0;
  // Splits on dots, keeping empty pieces such as those in "a..b"; the loop below drops them.
  while (start <= host.size()) {
    const auto dot = host.find('.', start);
    labels.emplace_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string id;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    std::string label;
    // Characters other than letters, digits and '_' become '_', so "my-site" gives "my_site".
    for (char c : *it) label += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
    if (label.empty()) continue;
    // A label starting with a digit gets a leading '_', so the host "1.2" gives "_2._1.vpn".
    if (std::isdigit(static_cast<unsigned char>(label[0]))) label = std::string(1, '_') + label;
    id += label + ".";
  }
  return id + "vpn";
}

GtkShell::GtkShell(GtkApplication* app, std::string app_id, std::filesystem::path program,
                   std::filesystem::path data_dir)
    : app_(app), app_id_(std::move(app_id)), program_(std::move(program)), data_dir_(std::move(data_dir)) {}

GtkShell::~GtkShell() {
  // The hotkey's callback data lives in this object.
  if (!bound_.empty()) keybinder_unbind_all(bound_.c_str());
  tray_.reset();
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  page_.reset();
  if (last_press_) gdk_event_free(last_press_);
}

void GtkShell::create_window() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, "RorevORU alpha");
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_default_size(window_, kWidth, kHeight);
  // Minimum and maximum widths are equal, so the width stays fixed at 400. The height ranges from
  // 600 up to G_MAXSHORT.
  GdkGeometry hints{};
  hints.min_width = kWidth;
  hints.min_height = kMinHeight;
  hints.max_width = kWidth;
  hints.max_height = G_MAXSHORT;
  gtk_window_set_geometry_hints(window_, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_application(window_, app_);
  set_window_icon(window_);

  PageHandlers handlers;
  handlers.invoke = [this](const std::string& name, const nlohmann::json& args, PageReply reply) {
    auto env = env_.lock();
    // With the environment gone, every command reports "not found" to the page.
    if (!env) return false;
    // `exchange(true)` ensures that only the first `get_state` call, and only when the variable is
    // set, gets the timing wrapper.
    if (name == "get_state" && std::getenv("RVPN_STARTUP_PROBE") && !probe_sent_.exchange(true)) {
      // Start-up measurement (bench/): the moment the page's first state query is answered.
      reply = [inner = std::move(reply)](Result<nlohmann::json> r) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Prints monotonic time in nanoseconds, just before the real reply runs.
        std::fprintf(stderr, "rvpn-probe get_state %lld\n",
                     static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        inner(std::move(r));
      };
    }
    return dispatch_command(env, name, args, std::move(reply));
  };
  handlers.window = [this](const std::string& op, const std::string& arg) { on_window_op(op, arg); };
  page_ = std::make_unique<PageView>(embedded_page(), page_csp(kServiceOrigin), std::string(kServiceOrigin),
                                     std::move(handlers), data_dir_.empty() ? data_dir_ : data_dir_ / "web");
  GdkRGBA bg{0xF6 / 255.0, 0xF1 / 255.0, 0xEC / 255.0, 1.0};
  webkit_web_view_set_background_color(page_->view(), &bg);
  gtk_container_add(GTK_CONTAINER(window_), page_->widget());
  gtk_widget_show(page_->widget());

  // The last left press on the page, so that a drag asked for by the page can start from it.
  g_signal_connect(page_->widget(), "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* ev, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     // Only single presses of the left button count; double-click events have
                     // other types and leave the stored press unchanged.
                     if (ev->button == 1 && ev->type == GDK_BUTTON_PRESS) {
                       if (shell->last_press_) gdk_event_free(shell->last_press_);
                       shell->last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(ev));
                     }
                     // Returning FALSE lets the page still receive the press.
                     return FALSE;
                   }),
                   this);
  // Closing only hides the window; the client goes on in the tray and the screen visit ends.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                     gtk_widget_hide(w);
                     if (auto env = static_cast<GtkShell*>(self)->env_.lock())
                       spawn_visit_end(env->runtime->executor(), env->app);
                     // Returning TRUE stops GTK's default handler, which would destroy the window.
                     return TRUE;
                   }),
                   this);
  // A focus gain opens a screen visit (none while one is open).
  g_signal_connect(window_, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     if (auto env = static_cast<GtkShell*>(self)->env_.lock())
                       spawn_visit_start(env->runtime->executor(), env->app);
                     return FALSE;
                   }),
                   this);
  page_->load();
}

Result<void> GtkShell::create_tray() {
  TrayCallbacks cb;
  cb.activate = [this] { show_main_window(); };
  cb.menu = [this](const std::string& id) { on_tray_menu(id); };
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  // The tray starts with the view for state off; later views come through `post_tray_update`.
  auto tray = Tray::create(bus, app_id_, tray_view(ConnState::off), std::move(cb));
  if (!tray) return Error{tray.error()};
  tray_ = std::move(tray).value();
  return {};
}

void GtkShell::attach(const std::shared_ptr<CommandEnv>& env) {
  env_ = env;
  // Global hotkeys are set up only on X11. Elsewhere `hotkeys_ready_` stays false, and binding and
  // unbinding do nothing.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    keybinder_init();
    // Cooked accelerators drop the modifiers that the key's symbol consumes: Shift turns "k" into
    // "K" and is then left out, so a combination with Shift would be grabbed but never match.
    // Raw key codes and modifiers match every combination the settings can name.
    keybinder_set_use_cooked_accelerators(FALSE);
    hotkeys_ready_ = true;
  }
}

void GtkShell::emit_event(std::string_view name, const nlohmann::json& payload) {
  // Output is compact and non-ASCII is kept. Invalid UTF-8 in strings is replaced instead of
  // throwing, so `dump` cannot fail here.
  std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  post_to_main([this, alive = std::weak_ptr<void>(alive_), n = std::string(name), text = std::move(text)] {
    if (alive.expired()) return;
    if (page_) page_->emit(n, text);
  });
}

void GtkShell::post_tray_update(TrayView view, std::function<void(bool)> done) {
  post_to_main([this, alive = std::weak_ptr<void>(alive_), view = std::move(view), done = std::move(done)] {
    // `done` runs exactly once in every path: false when the shell is gone or no tray was created,
    // true after the view is applied.
    if (alive.expired()) return done(false);
    if (!tray_) {
      done(false);
      return;
    }
    tray_->apply(view);
    done(true);
  });
}

void GtkShell::set_autostart(bool on) {
  post_to_main([this, alive = std::weak_ptr<void>(alive_), on] {
    if (alive.expired()) return;
    const auto entry = autostart_entry_path(app_id_);
    if (on) {
      (void)enable_autostart(entry, program_, "RorevORU");
    } else {
      (void)disable_autostart(entry);
    }
  });
}

void GtkShell::bind_hotkey(const std::string& text) {
  if (!hotkeys_ready_ || text.empty()) return;
  auto acc = shortcut_to_accelerator(text);
  if (!acc) return;
  guint key = 0;
  GdkModifierType mods{};
  // Checks that the accelerator names a real key; `key` stays 0 when GTK cannot parse it, and
  // nothing is bound.
  gtk_accelerator_parse(acc->c_str(), &key, &mods);
  if (key == 0) return;
  // The callback data is the address of `env_`, which `on_hotkey` locks on each press. `bound_`
  // changes only when the grab succeeds.
  if (keybinder_bind(acc->c_str(), &on_hotkey, &env_)) bound_ = *acc;
}

void GtkShell::unbind_hotkey(const std::string& text) {
  if (!hotkeys_ready_ || text.empty()) return;
  auto acc = shortcut_to_accelerator(text);
  if (!acc) return;
  // Removes every binding of this accelerator; `bound_` is cleared only when it was this one.
  keybinder_unbind_all(acc->c_str());
  if (*acc == bound_) bound_.clear();
}

void GtkShell::replace_hotkey(std::string old_text, std::string new_text) {
  post_to_main([this, alive = std::weak_ptr<void>(alive_), old_text = std::move(old_text),
                new_text = std::move(new_text)] {
    if (alive.expired()) return;
    // Unbinding before binding lets a setting that keeps the same shortcut end up bound.
    unbind_hotkey(old_text);
    bind_hotkey(new_text);
  });
}

void GtkShell::exit_app(int code) {
  // Stored before posting the quit, so `exit_code()` read after the main loop returns holds this
  // code.
  exit_code_.store(code);
  post_to_main([this, alive = std::weak_ptr<void>(alive_)] {
    if (!alive.expired()) g_application_quit(G_APPLICATION(app_));
  });
}

Result<void> GtkShell::open_link(const std::string& url) {
  return open_with_default_handler(url);
}

void GtkShell::pick_program(std::function<void(std::optional<std::string>)> done) {
  // A dialog posted after the shell is gone drops `done`, which the command sees as no answer.
  post_to_main([alive = std::weak_ptr<void>(alive_), done = std::move(done)]() mutable {
    if (alive.expired()) return;
    open_program_dialog(std::move(done));
  });
}

void GtkShell::show_main_window(std::optional<std::string> tab) {
  post_to_main([this, alive = std::weak_ptr<void>(alive_), tab = std::move(tab)] {
    if (alive.expired()) return;
    if (!window_) return;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    // Showing, deiconifying and presenting in this order brings back a window that was hidden,
    // minimized or behind others.
    gtk_window_present(window_);
    if (tab) emit_event("open-tab", nlohmann::json(*tab));
  });
}

void GtkShell::notify_user(bool enabled, const std::string& title, const std::string& body) {
  if (!enabled) return;
  post_to_main([this, alive = std::weak_ptr<void>(alive_), title, body] {
    if (alive.expired()) return;
    GNotification* n = g_notification_new(title.c_str());
    // Notification servers read the body as markup; the texts may come from the back end.
    char* escaped = g_markup_escape_text(body.c_str(), -1);
    g_notification_set_body(n, escaped);
    g_free(escaped);
    g_application_send_notification(G_APPLICATION(app_), nullptr, n);
    g_object_unref(n);
  });
}

void GtkShell::on_window_op(const std::string& op, const std::string& arg) {
  if (!window_) return;
  if (op == "show") {
    gtk_widget_show(GTK_WIDGET(window_));
  } else if (op == "hide") {
    gtk_widget_hide(GTK_WIDGET(window_));
  } else if (op == "minimize") {
    gtk_window_iconify(window_);
  } else if (op == "background") {
    GdkRGBA c;
    // Colour text longer than 64 characters, or text GDK cannot parse, is ignored.
    if (arg.size() <= 64 && gdk_rgba_parse(&c, arg.c_str()))
      webkit_web_view_set_background_color(page_->view(), &c);
  } else if (op == "drag" && last_press_) {
    // Each stored press starts at most one drag, since it is freed afterwards. A "drag" with no
    // press since the last drag is ignored.
    const auto* b = reinterpret_cast<GdkEventButton*>(last_press_);
    gtk_window_begin_move_drag(window_, static_cast<gint>(b->button), static_cast<gint>(b->x_root),
                               static_cast<gint>(b->y_root), b->time);
    gdk_event_free(last_press_);
    last_press_ = nullptr;
  }
}

void GtkShell::on_tray_menu(const std::string& id) {
  if (id == "open") {
    show_main_window();
  } else if (id == "servers") {
    show_main_window("servers");
  } else if (id == "toggle") {
    // Unknown menu ids fall through and do nothing.
    if (auto env = env_.lock()) spawn_toggle(env);
  } else if (id == "quit") {
    if (auto env = env_.lock()) spawn_quit(env);
  }
}

}  // namespace rvpn::shell
