// The desktop shell on GTK 3 and WebKitGTK: the hidden frameless window "main" with the page, the
// tray icon, the global hotkey, notifications, the start-at-login entry and the link between them
// and the command table.
//
// Created and used on the main thread; `emit_event`, `post_tray_update`, `show_main_window` and
// the ShellControl functions may be called from any thread and post their work to it.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "engine/shell_port.h"
#include "gtk_page.h"
#include "tray.h"

namespace rvpn::shell {

// "example.rorevoru.vpn" for "https://rorevoru.example": the origin's host reversed plus ".vpn".
std::string application_id(std::string_view origin);

class GtkShell : public ShellPort, public ShellControl {
 public:
  // `data_dir` is the client's data directory (the page keeps its local storage in "web" there);
  // empty keeps nothing of the page on disk.
  GtkShell(GtkApplication* app, std::string app_id, std::filesystem::path program,
           std::filesystem::path data_dir = {});
  ~GtkShell() override;

  // Creates the hidden window with the page (main thread).
  void create_window();
  // Exports the tray icon with the view of state off; fails with a text.
  Result<void> create_tray();
  // Connects commands, tray, hotkey and signals to `env` (main thread).
  void attach(const std::shared_ptr<CommandEnv>& env);

  // ShellPort
  void emit_event(std::string_view name, const nlohmann::json& payload) override;
  void post_tray_update(TrayView view, std::function<void(bool)> done) override;
  void notify(std::string_view title, std::string_view body) override {
    notify_user(true, std::string(title), std::string(body));
  }

  // ShellControl
  void set_autostart(bool on) override;
  void replace_hotkey(std::string old_text, std::string new_text) override;
  void exit_app(int code) override;
  Result<void> open_link(const std::string& url) override;
  void show_window() override { show_main_window(); }
  void pick_program(std::function<void(std::optional<std::string>)> done) override;

  // Shows, unminimizes and focuses the window; with a tab, then sends "open-tab".
  void show_main_window(std::optional<std::string> tab = std::nullopt);
  // Shows one notification when `enabled`; failures are ignored.
  void notify_user(bool enabled, const std::string& title, const std::string& body);

  int exit_code() const { return exit_code_.load(); }
  GtkWindow* window() const { return window_; }
  PageView* page() const { return page_.get(); }
  Tray* tray() const { return tray_.get(); }

 private:
  void on_window_op(const std::string& op, const std::string& arg);
  void on_tray_menu(const std::string& id);
  void bind_hotkey(const std::string& text);
  void unbind_hotkey(const std::string& text);

  GtkApplication* app_;
  std::string app_id_;
  std::filesystem::path program_;
  std::filesystem::path data_dir_;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<PageView> page_;
  std::unique_ptr<Tray> tray_;
  // Weak: the state object holds this shell, and the shell must not keep it alive in return.
  std::weak_ptr<CommandEnv> env_;
  GdkEvent* last_press_ = nullptr;  // the last button press on the page, for window drags
  bool hotkeys_ready_ = false;
  std::string bound_;  // accelerator of the registered hotkey, "" when none
  std::atomic<bool> probe_sent_{false};
  std::atomic<int> exit_code_{0};
  // Work posted to the main thread checks this first: the shell may be gone by the time it runs.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace rvpn::shell
