// The tray icon "main": a StatusNotifierItem of our own on the session bus, with its menu exported
// as com.canonical.dbusmenu. Desktops without a tray host are common on Linux: the icon counts as
// created once its objects are on the bus, and shows as soon as a host's watcher appears.
//
// Main thread only (the thread that runs the default GLib main context).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/snapshot.h"
#include "result.h"

namespace rvpn::shell {

struct TrayCallbacks {
  std::function<void()> activate;                // left click on the icon
  std::function<void(const std::string&)> menu;  // a menu item's id was chosen
};

class Tray {
 public:
  // Exports the item and its menu on `bus` with the view of state off; fails with a text when the
  // objects cannot be exported.
  static Result<std::unique_ptr<Tray>> create(GDBusConnection* bus, std::string id, TrayView view,
                                              TrayCallbacks callbacks);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Replaces icon, tooltip and menu and tells the host.
  void apply(const TrayView& view);

  const TrayView& view() const { return view_; }
  const std::string& bus_name() const { return bus_name_; }

 private:
  Tray(GDBusConnection* bus, std::string id, TrayView view, TrayCallbacks callbacks);
  Result<void> export_objects();
  void register_with_watcher();

  static void on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* on_item_get(GDBusConnection*, const char*, const char*, const char*, const char* prop,
                               GError**, gpointer self);
  static void on_menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* on_menu_get(GDBusConnection*, const char*, const char*, const char*, const char* prop,
                               GError**, gpointer self);

  GVariant* icon_pixmap() const;
  GVariant* menu_layout() const;
  GVariant* menu_item(int index) const;
  GVariant* item_properties(int index) const;

  GDBusConnection* bus_;
  std::string id_;
  std::string bus_name_;
  TrayView view_;
  TrayCallbacks callbacks_;
  unsigned revision_ = 1;
  unsigned item_reg_ = 0;
  unsigned menu_reg_ = 0;
  unsigned name_owner_ = 0;
  unsigned watcher_watch_ = 0;
};

}  // namespace rvpn::shell
