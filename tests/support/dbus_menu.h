// Test support: a tray item and its com.canonical.dbusmenu menu as a panel reads and clicks
// them over the session bus.
#pragma once
#include <gio/gio.h>

#include <string>
#include <vector>

namespace testsupport {

// One entry of the exported menu as GetLayout gives it.
struct MenuEntry {
  int id = 0;
  std::string type = "standard";
  std::string label;
  bool enabled = true;  // the dbusmenu defaults
  std::string toggle_type;
  // -1 stays when the entry sends no toggle-state, so it can be told from 0 (off) and 1 (on).
  int toggle_state = -1;
};

// A synchronous call; nothing (and the error's text) when it failed.
inline GVariant* bus_call(GDBusConnection* bus, const std::string& dest, const char* path, const char* iface,
                          const char* method, GVariant* args, std::string* error_text = nullptr) {
  GError* error = nullptr;
  // The call takes over a floating `args`, so callers pass g_variant_new() results without freeing
  // them. It blocks for at most 10000 ms. A reply belongs to the caller, who must unref it.
  GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    if (error_text) *error_text = error->message;
    g_error_free(error);
  }
  return reply;
}

// The property's value without its variant wrapper, or null when the call failed; the caller
// unrefs it.
inline GVariant* item_property(GDBusConnection* bus, const std::string& dest, const char* name) {
  GVariant* reply = bus_call(bus, dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!reply) return nullptr;
  GVariant* boxed = nullptr;
  // "v" hands out a reference of its own, so the value outlives the reply released next.
  g_variant_get(reply, "(v)", &boxed);
  g_variant_unref(reply);
  return boxed;
}

// The item's menu object path; empty when it has none.
inline std::string item_menu_path(GDBusConnection* bus, const std::string& dest) {
  GVariant* menu = item_property(bus, dest, "Menu");
  if (!menu) return {};
  std::string path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  return path;
}

// Lists only the root's direct children, in menu order; a submenu's own entries are left out. A
// failed call gives an empty list, the same as an empty menu.
inline std::vector<MenuEntry> menu_layout(GDBusConnection* bus, const std::string& dest, const std::string& menu_path) {
  std::vector<MenuEntry> entries;
  const gchar* none[] = {nullptr};
  // Parent 0 is the root, depth -1 asks for all levels, and an empty name list asks for all
  // properties. The reply is (revision, (id, properties, children)), hence child 1 and then child
  // 2 below.
  GVariant* reply = bus_call(bus, dest, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii^as)", 0, -1, none));
  if (!reply) return entries;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    g_variant_get_child(child, 0, "i", &e.id);
    GVariant* props = g_variant_get_child_value(child, 1);
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    // "&s" lends a pointer into the dictionary's data, so each string is copied before the clear
    // and unrefs below. A property that is absent or of another type leaves the default in place.
    const gchar* s = nullptr;
    if (g_variant_dict_lookup(&dict, "type", "&s", &s)) e.type = s;
    if (g_variant_dict_lookup(&dict, "label", "&s", &s)) e.label = s;
    if (g_variant_dict_lookup(&dict, "toggle-type", "&s", &s)) e.toggle_type = s;
    gboolean b;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &b)) e.enabled = b;
    gint32 n;
    if (g_variant_dict_lookup(&dict, "toggle-state", "i", &n)) e.toggle_state = n;
    g_variant_dict_clear(&dict);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    entries.push_back(e);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

// The first entry with exactly this label, or null. The pointer goes into `entries`, so keep that
// vector alive and unchanged while using it.
inline const MenuEntry* entry_labelled(const std::vector<MenuEntry>& entries, const std::string& label) {
  for (const auto& e : entries)
    if (e.label == label) return &e;
  return nullptr;
}

// A click on the entry, as a panel sends it; false when the call failed.
inline bool click_entry(GDBusConnection* bus, const std::string& dest, const std::string& menu_path, int id) {
  GVariant* reply = bus_call(bus, dest, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  // A reply shows that the event was delivered, not that its effect is complete.
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace testsupport
