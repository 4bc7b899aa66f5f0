#include "shell/gtk/tray_item.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "log/log.h"
#include "shell/gtk/glib_ptr.h"
#include "shell/gtk/main_loop.h"
#include "tray/menu.h"

namespace shell::gtk {
namespace {

constexpr const char* kTarget = "tavrelunequenvale_lib::shell";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kAppId = "com.tavrelune.quenvale";
// Registration tries per appearance of a watcher, the pause doubling from the first:
// about 8 s in all.
constexpr int kRegisterTries = 6;
constexpr std::chrono::milliseconds kFirstRetry{250};

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Hosts pick the size that fits their panel; these cover the usual ones.
constexpr int kPixmapSizes[] = {22, 32, 64};

// One picture as the item's (width, height, ARGB32 in network byte order, not premultiplied).
GVariant* pixmap(cairo_surface_t* icon, int size) {
  cairo_surface_t* scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(scaled);
  const double factor = static_cast<double>(size) / cairo_image_surface_get_width(icon);
  cairo_scale(cr, factor, factor);
  cairo_set_source_surface(cr, icon, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(scaled);
  const unsigned char* data = cairo_image_surface_get_data(scaled);
  const int stride = cairo_image_surface_get_stride(scaled);
  GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(size * size * 4));
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
      const unsigned a = p >> 24;
      auto channel = [a](unsigned c) -> guint8 { return a == 0 ? 0 : static_cast<guint8>((c * 255 + a / 2) / a); };
      const guint8 argb[4] = {static_cast<guint8>(a), channel((p >> 16) & 0xff), channel((p >> 8) & 0xff),
                              channel(p & 0xff)};
      g_byte_array_append(bytes, argb, 4);
    }
  }
  cairo_surface_destroy(scaled);
  g_autoptr(GBytes) frozen = g_byte_array_free_to_bytes(bytes);
  GVariant* pixels = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, frozen, TRUE);
  return g_variant_new("(ii@ay)", size, size, pixels);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// A dbusmenu label reads "_" as a mnemonic mark; the tray's texts have none.
std::string menu_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

}  // namespace

struct TrayItem::Impl {
  TrayItem* owner = nullptr;
  TrayItem::Handlers handlers;
  GObjectPtr<GDBusConnection> bus;
  NodeInfoPtr node;
  GObjectPtr<GCancellable> cancel;
  guint object_id = 0;
  guint owner_id = 0;  // our own name on the bus
  guint watch_id = 0;
  std::string service;  // the bus name the watcher is told
  unsigned round = 0;   // counts the watcher's comings and goings; older answers are stale
  int tries = 0;        // registrations sent in this round
  MainLoopTimer retry;
  VariantPtr pixmaps;
  std::string tooltip = tray::kProductName;

  GObjectPtr<DbusmenuMenuitem> root;
  GObjectPtr<DbusmenuServer> server;                            // goes before the root it serves
  std::map<std::string, DbusmenuMenuitem*, std::less<>> items;  // owned by root
  tray::TrayView last;
  bool shown = false;
  std::map<std::string, bool, std::less<>> checks;  // each check entry's wanted mark
  guint reannounce = 0;                             // the pending second announcement

  // What could still call back into this object is cut off here; the handles go after.
  ~Impl() {
    if (cancel) g_cancellable_cancel(cancel.get());
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (owner_id) g_bus_unown_name(owner_id);
    if (reannounce) g_source_remove(reannounce);
    if (bus && object_id) g_dbus_connection_unregister_object(bus.get(), object_id);
  }

  // ---- the item --------------------------------------------------------------------

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = method;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // A left click opens the window; the menu is the host's to show from Menu.
    if (name == "Activate" && self->handlers.on_activate) self->handlers.on_activate();
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(kAppId);
    if (p == "Title") return g_variant_new_string(tray::kProductName);
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return g_variant_ref(self->pixmaps.get());
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self->tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "IconName" || p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName")
      return g_variant_new_string("");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  void emit(const char* signal) {
    g_dbus_connection_emit_signal(bus.get(), nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
  }

  // ---- our name ----------------------------------------------------------------------
  // Hosts look for the item under a name of our own; the watcher is told it only once the
  // bus has given it to us, and the unique name serves when it cannot be had.

  static void name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->watch_watcher();
  }

  static void name_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->watch_id) return;  // lost once registered: the connection itself is going
    self->service = g_dbus_connection_get_unique_name(self->bus.get());
    self->watch_watcher();
  }

  void watch_watcher() {
    if (watch_id) return;
    watch_id = g_bus_watch_name_on_connection(bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              &Impl::watcher_appeared, &Impl::watcher_vanished, this, nullptr);
  }

  // ---- the watcher -----------------------------------------------------------------
  // Every appearance of a watcher (a start, a restart: a new owner of its name) begins a
  // round of registration. A refusal is tried again after a growing pause, a few times: a
  // watcher that has just taken its name may not have exported its object yet.

  struct Call {
    Impl* self;
    unsigned round;
  };

  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->begin_round();
    self->register_item();
  }

  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->owner->registered_) logging::info(kTarget, "the desktop's tray went away");
    self->begin_round();
  }

  void begin_round() {
    owner->registered_ = false;
    ++round;
    tries = 0;
    retry.stop();
  }

  void register_item() {
    ++tries;
    g_dbus_connection_call(bus.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", service.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10000, cancel.get(), &Impl::registered, new Call{this, round});
  }

  static void registered(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Call> call(static_cast<Call*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Cancelled: the item is being destroyed, so `self` may be gone.
    if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    Impl* self = call->self;
    if (call->round != self->round) return;  // the answer of a watcher that has gone since
    if (!reply) {
      const std::string text = error->message;
      if (self->tries >= kRegisterTries) {
        logging::warn(kTarget, "the desktop's tray did not take the icon", {{"error", text}});
        return;
      }
      const auto pause = kFirstRetry * (1 << (self->tries - 1));
      logging::debug(kTarget, "the desktop's tray refused the icon; trying again",
                     {{"error", text}, {"after_ms", static_cast<std::int64_t>(pause.count())}});
      self->retry.start(pause, [self] { self->register_item(); });
      return;
    }
    self->owner->registered_ = true;
    logging::debug(kTarget, "tray icon registered");
    if (self->handlers.on_registered) self->handlers.on_registered();
  }

  // ---- the menu --------------------------------------------------------------------

  static void activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tq-id"));
    if (!id || !dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
    if (self->handlers.on_menu) self->handlers.on_menu(id);
  }

  DbusmenuMenuitem* find(std::string_view id) {
    auto it = items.find(id);
    return it == items.end() ? nullptr : it->second;
  }
  void set_label(std::string_view id, const std::string& text) {
    if (auto* mi = find(id)) dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(text).c_str());
  }
  void set_enabled(std::string_view id, bool on) {
    if (auto* mi = find(id)) dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, on);
  }
  void set_check(std::string_view id, bool on) {
    auto* mi = find(id);
    if (!mi) return;
    checks[std::string(id)] = on;
    if (!reannounce) write_check(mi, on);  // else the pending announcement writes it
  }
  static void write_check(DbusmenuMenuitem* mi, bool on) {
    dbusmenu_menuitem_property_set_int(
        mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
        on ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
  // A host that flipped its own mark on a click hears nothing from a value that did not
  // change, and one that compares with its copy of the menu ignores a value equal to it.
  // So the flipped value goes out first, and the wanted one in a later announcement, once
  // the menu has sent the first (its announcements wait for an idle loop).
  void announce_check(std::string_view id, bool on) {
    auto* mi = find(id);
    if (!mi) return;
    checks[std::string(id)] = on;
    write_check(mi, !on);
    if (!reannounce)
      reannounce = g_idle_add_full(
          G_PRIORITY_LOW,
          +[](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            self->reannounce = 0;
            for (const auto& [name, wanted] : self->checks)
              if (auto* item = self->find(name)) self->write_check(item, wanted);
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
  }
};

TrayItem::TrayItem() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }
bool TrayItem::host_possible() const { return impl_->bus != nullptr; }
TrayItem::~TrayItem() = default;

std::expected<void, std::string> TrayItem::install(bool browser_enabled, cairo_surface_t* icon, Handlers handlers) {
  Impl& s = *impl_;
  s.handlers = std::move(handlers);

  GVariantBuilder pictures;
  g_variant_builder_init(&pictures, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kPixmapSizes) g_variant_builder_add_value(&pictures, pixmap(icon, size));
  s.pixmaps.reset(g_variant_ref_sink(g_variant_builder_end(&pictures)));

  s.root.reset(dbusmenu_menuitem_new());
  for (const auto& item : tray::menu_items(browser_enabled)) {
    const GObjectPtr<DbusmenuMenuitem> entry(dbusmenu_menuitem_new());
    DbusmenuMenuitem* mi = entry.get();
    if (item.kind == tray::ItemKind::separator) {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(item.text).c_str());
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
      if (item.kind == tray::ItemKind::check) {
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      }
      g_object_set_data_full(G_OBJECT(mi), "tq-id", g_strndup(item.id.data(), item.id.size()), g_free);
      g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Impl::activated), &s);
      s.items.emplace(std::string(item.id), mi);
    }
    dbusmenu_menuitem_child_append(s.root.get(), mi);
  }

  g_autoptr(GError) error = nullptr;
  s.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!s.bus) {
    // No session bus, so no tray can ever show the icon; the window stays the way in.
    logging::warn(kTarget, "no session bus for the tray icon", {{"error", std::string(error->message)}});
    return {};
  }
  s.node.reset(g_dbus_node_info_new_for_xml(kIntrospection, &error));
  if (!s.node) return std::unexpected(fmt::format("tray icon: {}", error->message));
  static const GDBusInterfaceVTable vtable{&Impl::method_call, &Impl::get_property, nullptr, {}};
  s.object_id =
      g_dbus_connection_register_object(s.bus.get(), kItemPath, s.node->interfaces[0], &vtable, &s, nullptr, &error);
  if (!s.object_id) return std::unexpected(fmt::format("tray icon: {}", error->message));
  s.server.reset(dbusmenu_server_new(kMenuPath));
  dbusmenu_server_set_root(s.server.get(), s.root.get());

  s.cancel.reset(g_cancellable_new());
  s.service = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  s.owner_id = g_bus_own_name_on_connection(s.bus.get(), s.service.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                            &Impl::name_acquired, &Impl::name_lost, &s, nullptr);
  return {};
}

void TrayItem::update(const tray::TrayView& view) {
  Impl& s = *impl_;
  s.set_label("status", view.status);
  s.set_enabled("open-browser", view.open_browser_enabled);
  s.set_check("syncplay", view.syncplay_checked);
  s.set_check("jellyfin", view.jellyfin_checked);
  s.set_enabled("copy-syncplay", view.copy_syncplay_enabled);
  s.set_enabled("open-jellyfin", view.open_jellyfin_enabled);
  s.set_label("update", view.update_text);
  s.set_enabled("update", view.update_enabled);
  if (view.tooltip != s.tooltip) {
    s.tooltip = view.tooltip;
    if (s.bus) s.emit("NewToolTip");
  }
  s.last = view;
  s.shown = true;
}

// Written after every click on the entry, whether the change took or not.
void TrayItem::set_checked(std::string_view id, bool checked) { impl_->announce_check(id, checked); }

void TrayItem::show_again() {
  Impl& s = *impl_;
  if (!s.shown) return;
  s.announce_check("syncplay", s.last.syncplay_checked);
  s.announce_check("jellyfin", s.last.jellyfin_checked);
  update(s.last);
}

bool TrayItem::keep_window_on_screen() {
  if (registered_) return false;
  if (!said_no_host_) {
    said_no_host_ = true;
    logging::info(kTarget, "no tray on this desktop: closing the window minimizes it");
  }
  return true;
}

}  // namespace shell::gtk
