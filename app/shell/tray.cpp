/*
 * Shows a tray icon through GIO on the session bus by exporting two objects: the
 * StatusNotifierItem at /StatusNotifierItem and its dbusmenu at /MenuBar. Both are served by
 * static callbacks that recover the Tray from the user-data pointer. create builds the object, and
 * export_objects registers both paths, claims a per-process well-known name and watches for the
 * watcher name. The item therefore registers whenever a watcher appears. apply swaps the view and
 * emits change signals. Hosts then read properties and layout back, and the getters build fresh
 * GVariants from view_ on each call. Entry n of view_.menu has dbusmenu id n+1, and id 0 is the
 * root.
 */
#include "tray.h"

#include <unistd.h>

#include <utility>

#include "tray_icons.h"

namespace rvpn::shell {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Introspection data for the item: on_item_get serves these properties and on_item_call serves
// these methods.
constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// Introspection data for the menu: on_menu_get serves these properties and on_menu_call serves
// these methods.
constexpr const char* kMenuXml = R"XML(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)XML";

// A parse error is freed and dropped. The null result is what export_objects checks.
GDBusNodeInfo* node_info(const char* xml) {
  GError* err = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &err);
  if (err) g_error_free(err);
  return info;
}

GDBusNodeInfo* item_info() {
  // Parsed once per process and never freed, then shared by every Tray.
  static GDBusNodeInfo* info = node_info(kItemXml);
  return info;
}

GDBusNodeInfo* menu_info() {
  static GDBusNodeInfo* info = node_info(kMenuXml);
  return info;
}

// All-zero tables, so any entry not filled in export_objects, such as set_property, stays null.
const GDBusInterfaceVTable kItemVTable{};
const GDBusInterfaceVTable kMenuVTable{};

}  // namespace

Tray::Tray(GDBusConnection* bus, std::string id, TrayView view, TrayCallbacks callbacks)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      id_(std::move(id)),
      view_(std::move(view)),
      callbacks_(std::move(callbacks)) {
  // The counter gives each Tray in the process a distinct name of the form "...-<pid>-<n>".
  static unsigned counter = 0;
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

Result<std::unique_ptr<Tray>> Tray::create(GDBusConnection* bus, std::string id, TrayView view,
                                           TrayCallbacks callbacks) {
  // A null bus is rejected before the constructor, which would otherwise pass it to g_object_ref.
  if (!bus) return Error{"трей: нет сеансовой шины D-Bus"};
  std::unique_ptr<Tray> tray(new Tray(bus, std::move(id), std::move(view), std::move(callbacks)));
  // On failure the unique_ptr destroys the half-built Tray, and the destructor unregisters
  // whatever part was already registered.
  if (auto r = tray->export_objects(); !r) return Error{r.error()};
  return tray;
}

Result<void> Tray::export_objects() {
  if (!item_info() || !menu_info()) return Error{"трей: описание интерфейсов не читается"};
  GDBusInterfaceVTable item_vt = kItemVTable;
  item_vt.method_call = &Tray::on_item_call;
  item_vt.get_property = &Tray::on_item_get;
  GDBusInterfaceVTable menu_vt = kMenuVTable;
  menu_vt.method_call = &Tray::on_menu_call;
  menu_vt.get_property = &Tray::on_menu_get;
  GError* err = nullptr;
  // Each XML holds one interface, hence interfaces[0]. this is passed as user data with no free
  // function, so the registrations must end before the Tray does, which the destructor ensures.
  item_reg_ = g_dbus_connection_register_object(bus_, kItemPath, item_info()->interfaces[0], &item_vt, this,
                                                nullptr, &err);
  // The menu is registered only after the item succeeds, so err can hold at most one error.
  if (item_reg_ != 0) {
    menu_reg_ = g_dbus_connection_register_object(bus_, kMenuPath, menu_info()->interfaces[0], &menu_vt, this,
                                                  nullptr, &err);
  }
  if (item_reg_ == 0 || menu_reg_ == 0) {
    std::string text = "трей: ";
    text += err ? err->message : "объект не зарегистрирован";
    if (err) g_error_free(err);
    return Error{text};
  }
  // The name is owned with no callbacks, so whether it was acquired is never observed.
  // register_with_watcher announces this name.
  name_owner_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                             nullptr, nullptr, nullptr);
  // Registers with every watcher that appears: a tray host may start after the client.
  watcher_watch_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer self) {
        // The appeared callback fires for a watcher already present at start and again each time
        // one reappears.
        static_cast<Tray*>(self)->register_with_watcher();
      },
      nullptr, this, nullptr);
  return {};
}

// Teardown mirrors export_objects in reverse. The bus reference is dropped last because every
// earlier call uses it.
Tray::~Tray() {
  if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
  if (name_owner_) g_bus_unown_name(name_owner_);
  if (menu_reg_) g_dbus_connection_unregister_object(bus_, menu_reg_);
  if (item_reg_) g_dbus_connection_unregister_object(bus_, item_reg_);
  g_object_unref(bus_);
}

// The call is asynchronous with no reply callback, so a refused registration goes unnoticed.
void Tray::register_with_watcher() {
  g_dbus_connection_call(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// Compares against the old view before replacing it, so only changed parts are signalled. view_ is
// replaced before the signals go out, so hosts that read back get the new data.
void Tray::apply(const TrayView& view) {
  const bool icon_changed = view.icon != view_.icon;
  const bool tip_changed = view.tooltip != view_.tooltip;
  const bool menu_changed = view.menu != view_.menu;
  view_ = view;
  if (icon_changed) {
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr,
                                  nullptr);
  }
  if (tip_changed) {
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip",
                                  nullptr, nullptr);
  }
  if (menu_changed) {
    // The revision is bumped so the LayoutUpdated signal and the next GetLayout reply agree on a
    // new number. Parent 0 means the whole tree from the root.
    ++revision_;
    g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
  }
}

GVariant* Tray::icon_pixmap() const {
  // The icon is drawn again on every IconPixmap request. If drawing fails, argb is empty and an
  // empty pixmap array is sent.
  const TrayImage img = draw_tray_icon(view_.icon);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (!img.argb.empty()) {
    // g_variant_new_fixed_array copies the bytes, which is required because img is destroyed on
    // return.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, img.argb.data(), img.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", img.width, img.height, bytes);
  }
  return g_variant_builder_end(&b);
}

// Index -1 is the root; any other index must lie inside view_.menu, which the callers check. An
// entry with an empty id becomes a separator without a label.
GVariant* Tray::item_properties(int index) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (index < 0) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }
  const TrayMenuItem& item = view_.menu[static_cast<std::size_t>(index)];
  if (item.id.empty()) {
    g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.text.c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
  }
  g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  return g_variant_builder_end(&props);
}

GVariant* Tray::menu_item(int index) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // The dbusmenu id is the index plus one. Items have no children.
  return g_variant_new("(i@a{sv}@av)", index + 1, item_properties(index), g_variant_builder_end(&children));
}

GVariant* Tray::menu_layout() const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  for (std::size_t i = 0; i < view_.menu.size(); ++i) {
    g_variant_builder_add(&children, "v", menu_item(static_cast<int>(i)));
  }
  // The root has id 0, and every menu entry is one of its direct children.
  return g_variant_new("(i@a{sv}@av)", 0, item_properties(-1), g_variant_builder_end(&children));
}

void Tray::on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant*, GDBusMethodInvocation* inv, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  // The reply is sent before the callback runs, so the host is not kept waiting. ContextMenu,
  // SecondaryActivate and Scroll are answered and otherwise ignored.
  g_dbus_method_invocation_return_value(inv, nullptr);
  // A left click; the menu opens on the right button through the host, never here.
  if (g_strcmp0(method, "Activate") == 0 && tray->callbacks_.activate) tray->callbacks_.activate();
}

GVariant* Tray::on_item_get(GDBusConnection*, const char*, const char*, const char*, const char* prop,
                            GError**, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  const std::string p = prop;
  // An unknown property name falls through to the null return at the end.
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(tray->id_.c_str());
  if (p == "Title") return g_variant_new_string("RorevORU");
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string("");
  if (p == "IconPixmap") return tray->icon_pixmap();
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  if (p == "ToolTip") {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
    // The tooltip carries an empty icon name, no pixmaps, the view's tooltip as its title and an
    // empty description.
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_builder_end(&none), tray->view_.tooltip.c_str(), "");
  }
  return nullptr;
}

void Tray::on_menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  const std::string m = method;
  const int count = static_cast<int>(tray->view_.menu.size());
  if (m == "GetLayout") {
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(u@(ia{sv}av))", tray->revision_, tray->menu_layout()));
  } else if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    // Requested property names are skipped, so every property of each item is returned. Accepted
    // ids run from 0 to count, where 0 maps to the root. Other ids are left out of the reply
    // without an error.
    g_variant_get(params, "(aias)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (id >= 0 && id <= count) g_variant_builder_add(&out, "(i@a{sv})", id, tray->item_properties(id - 1));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* value = nullptr;
    if (id >= 0 && id <= count) {
      GVariant* props = tray->item_properties(id - 1);
      // props starts floating. Sinking and then unreffing it frees props while the looked-up value
      // stays usable.
      value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(g_variant_ref_sink(props));
    }
    if (!value) {
      // Reached for an id out of range or a property the item does not have, such as "label" on a
      // separator.
      g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
  } else if (m == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // The reply goes out first. Id 0 and separators, which have an empty id, trigger no callback.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (g_strcmp0(event, "clicked") == 0 && id >= 1 && id <= count && tray->callbacks_.menu) {
      const std::string item = tray->view_.menu[static_cast<std::size_t>(id - 1)].id;
      if (!item.empty()) tray->callbacks_.menu(item);
    }
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    // Ids are copied out before any callback runs, so a callback that calls apply and replaces
    // view_.menu does not disturb this loop.
    std::vector<std::string> chosen;
    gint32 id = 0;
    const char* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (g_strcmp0(event, "clicked") == 0 && id >= 1 && id <= count) {
        chosen.push_back(tray->view_.menu[static_cast<std::size_t>(id - 1)].id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    for (const auto& item : chosen) {
      if (!item.empty() && tray->callbacks_.menu) tray->callbacks_.menu(item);
    }
  } else if (m == "AboutToShow") {
    // Always answers false, because layout changes are pushed through LayoutUpdated.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    GVariant* empty1 = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    GVariant* empty2 = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", empty1, empty2));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
  }
}

GVariant* Tray::on_menu_get(GDBusConnection*, const char*, const char*, const char*, const char* prop,
                            GError**, gpointer) {
  const std::string p = prop;
  // The dbusmenu protocol version the server claims.
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

}  // namespace rvpn::shell
