// An in-memory GSettings backend that records, in order, every write, every refused write and every
// push (`g_settings_sync`), and refuses writes to the keys a test names. A test program selects it
// with `select_recording_gsettings()` before GIO is first used; the user's real settings are never
// touched. Defines the backend type: include it in one translation unit of a program.
#pragma once

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rvpn::testing {

struct GSettingsRecord {
  std::mutex mu;
  std::map<std::string, GVariant*> values;
  std::vector<std::string> log;
  std::set<std::string> refused;

  static GSettingsRecord& get() {
    static auto* r = new GSettingsRecord;  // lives as long as the backend, to the end of the process
    return *r;
  }
  // What the backend saw since the last call.
  std::vector<std::string> take_log() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  }
  void refuse(std::set<std::string> keys) {
    std::lock_guard lock(mu);
    refused = std::move(keys);
  }
};

struct RecordingGSettingsBackend {
  GSettingsBackend parent;
};
struct RecordingGSettingsBackendClass {
  GSettingsBackendClass parent_class;
};

G_DEFINE_TYPE(RecordingGSettingsBackend, recording_gsettings_backend, G_TYPE_SETTINGS_BACKEND)

inline GVariant* rgb_read(GSettingsBackend*, const gchar* key, const GVariantType* type,
                          gboolean default_value) {
  if (default_value) return nullptr;
  auto& r = GSettingsRecord::get();
  std::lock_guard lock(r.mu);
  auto it = r.values.find(key);
  if (it == r.values.end() || !g_variant_is_of_type(it->second, type)) return nullptr;
  return g_variant_ref(it->second);
}

inline gboolean rgb_write(GSettingsBackend* backend, const gchar* key, GVariant* value, gpointer origin_tag) {
  {
    auto& r = GSettingsRecord::get();
    std::lock_guard lock(r.mu);
    if (r.refused.count(key)) {
      r.log.push_back(std::string("refused ") + key);
      return FALSE;
    }
    gchar* text = g_variant_print(value, FALSE);
    r.log.push_back(std::string(key) + "=" + text);
    g_free(text);
    auto [it, inserted] = r.values.emplace(key, nullptr);
    if (!inserted) g_variant_unref(it->second);
    it->second = g_variant_ref(value);
  }
  g_settings_backend_changed(backend, key, origin_tag);
  return TRUE;
}

inline void rgb_reset(GSettingsBackend* backend, const gchar* key, gpointer origin_tag) {
  {
    auto& r = GSettingsRecord::get();
    std::lock_guard lock(r.mu);
    if (auto it = r.values.find(key); it != r.values.end()) {
      g_variant_unref(it->second);
      r.values.erase(it);
    }
  }
  g_settings_backend_changed(backend, key, origin_tag);
}

inline gboolean rgb_write_one(gpointer key, gpointer value, gpointer backend) {
  if (value) {
    rgb_write(static_cast<GSettingsBackend*>(backend), static_cast<const gchar*>(key),
              static_cast<GVariant*>(value), nullptr);
  } else {
    rgb_reset(static_cast<GSettingsBackend*>(backend), static_cast<const gchar*>(key), nullptr);
  }
  return FALSE;
}

inline gboolean rgb_write_tree(GSettingsBackend* backend, GTree* tree, gpointer) {
  g_tree_foreach(tree, rgb_write_one, backend);
  return TRUE;
}

inline gboolean rgb_get_writable(GSettingsBackend*, const gchar* key) {
  auto& r = GSettingsRecord::get();
  std::lock_guard lock(r.mu);
  return r.refused.count(key) == 0;
}

inline GPermission* rgb_get_permission(GSettingsBackend*, const gchar*) {
  return g_simple_permission_new(TRUE);
}

inline void rgb_sync(GSettingsBackend*) {
  auto& r = GSettingsRecord::get();
  std::lock_guard lock(r.mu);
  r.log.push_back("sync");
}

void recording_gsettings_backend_class_init(RecordingGSettingsBackendClass* klass) {
  auto* b = G_SETTINGS_BACKEND_CLASS(klass);
  b->read = rgb_read;
  b->write = rgb_write;
  b->write_tree = rgb_write_tree;
  b->reset = rgb_reset;
  b->get_writable = rgb_get_writable;
  b->get_permission = rgb_get_permission;
  b->sync = rgb_sync;
}

void recording_gsettings_backend_init(RecordingGSettingsBackend*) {}

// GIO picks its settings backend once, when first used: registers this one and selects it.
inline void select_recording_gsettings() {
  static const bool once = [] {
    g_io_extension_point_register(G_SETTINGS_BACKEND_EXTENSION_POINT_NAME);
    g_io_extension_point_implement(G_SETTINGS_BACKEND_EXTENSION_POINT_NAME,
                                   recording_gsettings_backend_get_type(), "rvpn-test-recording", 0);
    ::setenv("GSETTINGS_BACKEND", "rvpn-test-recording", 1);
    return true;
  }();
  (void)once;
}

}  // namespace rvpn::testing
