// Test support: a stand-in desktop tray on the session bus. It owns
// org.kde.StatusNotifierWatcher, records the items that register, and listens to the
// menu updates items send, as a panel would. Runs its own GLib loop on a thread.
#pragma once
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TrayHost {
 public:
  // One property change an item announced over com.canonical.dbusmenu.
  struct MenuUpdate {
    int id;
    std::string property;
    GVariant* value;     // owned by the host
    std::size_t signal;  // which ItemsPropertiesUpdated carried it, counted from 0
  };

  // Nothing when the name cannot be had (no session bus, or another tray holds it). The
  // first `refusals` registrations are answered with UnknownObject, as a watcher that has
  // taken its name but not yet exported its object answers.
  static std::unique_ptr<TrayHost> start(int refusals = 0) {
    auto host = std::unique_ptr<TrayHost>(new TrayHost);
    host->refusals_ = refusals;
    host->thread_ = std::thread([h = host.get()] { h->run(); });
    std::unique_lock lock(host->mutex_);
    host->cv_.wait(lock, [&] { return host->state_ != State::starting; });
    if (host->state_ != State::owned) return nullptr;
    return host;
  }

  ~TrayHost() {
    if (looping_)
      g_main_context_invoke(
          context_,
          +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    thread_.join();
    for (auto& u : updates_) g_variant_unref(u.value);
  }

  // Waits (bounded) until `count` registrations have arrived; the last one's bus name.
  std::optional<std::string> wait_registered(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return registered_.size() >= count; })) return std::nullopt;
    return registered_[count - 1];
  }
  std::size_t refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  std::size_t update_count() {
    std::lock_guard lock(mutex_);
    return updates_.size();
  }
  // Waits (bounded) for an announced value of `property` of item `id` among the updates
  // after the first `after`; the value as GVariant text.
  std::optional<std::string> wait_update(std::size_t after, int id, const std::string& property,
                                         std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = after; i < updates_.size(); ++i)
        if (updates_[i].id == id && updates_[i].property == property) {
          gchar* text = g_variant_print(updates_[i].value, FALSE);
          found = text;
          g_free(text);
        }
      return found.has_value();
    });
    return found;
  }
  // Waits (bounded) until `property` of item `id` has been announced with `values` in this
  // order, each in a later signal than the one before, among the updates after `after`.
  bool wait_sequence(std::size_t after, int id, const std::string& property, const std::vector<std::string>& values,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t next = 0;
      std::optional<std::size_t> last_signal;
      for (std::size_t i = after; i < updates_.size() && next < values.size(); ++i) {
        const auto& u = updates_[i];
        if (u.id != id || u.property != property || (last_signal && u.signal == *last_signal)) continue;
        gchar* text = g_variant_print(u.value, FALSE);
        if (values[next] == text) {
          ++next;
          last_signal = u.signal;
        }
        g_free(text);
      }
      return next == values.size();
    });
  }

 private:
  enum class State { starting, owned, failed };
  TrayHost() = default;

  static constexpr const char* kXml = R"XML(<node>
    <interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/>
    </interface></node>)XML";

  void finish_start(State s) {
    std::lock_guard lock(mutex_);
    state_ = s;
    cv_.notify_all();
  }

  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // A connection of its own: closing it is the tray going away.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = address
                               ? g_dbus_connection_new_for_address_sync(
                                     address,
                                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                     nullptr, nullptr, nullptr)
                               : nullptr;
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    guint object = 0, own = 0, signal = 0;
    looping_ = bus != nullptr;  // before any answer: the owner quits the loop only then
    if (bus) {
      static const GDBusInterfaceVTable vtable{&TrayHost::method_call, &TrayHost::get_property, nullptr, {}};
      object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                 nullptr, nullptr);
      signal = g_dbus_connection_signal_subscribe(bus, nullptr, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
                                                  nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &TrayHost::on_menu_signal,
                                                  this, nullptr);
      own = g_bus_own_name_on_connection(
          bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
          +[](GDBusConnection*, const gchar*, gpointer d) { static_cast<TrayHost*>(d)->finish_start(State::owned); },
          +[](GDBusConnection*, const gchar*, gpointer d) {
            auto* h = static_cast<TrayHost*>(d);
            std::lock_guard lock(h->mutex_);
            if (h->state_ == State::starting) h->state_ = State::failed;
            h->cv_.notify_all();
          },
          this, nullptr);
      g_main_loop_run(loop_);
    } else {
      finish_start(State::failed);
    }
    if (own) g_bus_unown_name(own);
    if (signal) g_dbus_connection_signal_unsubscribe(bus, signal);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // A path instead of a name means the item lives at that path of the sender.
      const std::string name = service[0] == '/' ? sender : service;
      std::lock_guard lock(self->mutex_);
      if (self->refusals_ > 0) {
        --self->refusals_;
        ++self->refused_;
        self->cv_.notify_all();
        return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                                          "No such object path '/StatusNotifierWatcher'");
      }
      self->registered_.push_back(name);
      self->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError**, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    const std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    for (const auto& n : self->registered_) g_variant_builder_add(&names, "s", n.c_str());
    return g_variant_builder_end(&names);
  }

  // ItemsPropertiesUpdated (a(ia{sv}) changed, a(ias) removed).
  static void on_menu_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                             gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    GVariant* changed = g_variant_get_child_value(params, 0);
    std::vector<MenuUpdate> got;
    GVariantIter items;
    g_variant_iter_init(&items, changed);
    gint32 id;
    GVariantIter* props;
    while (g_variant_iter_next(&items, "(ia{sv})", &id, &props)) {
      const gchar* key;
      GVariant* value;
      while (g_variant_iter_next(props, "{&sv}", &key, &value)) got.push_back({id, key, value, 0});
      g_variant_iter_free(props);
    }
    g_variant_unref(changed);
    std::lock_guard lock(self->mutex_);
    for (auto& u : got) {
      u.signal = self->signals_;
      self->updates_.push_back(u);
    }
    ++self->signals_;
    self->cv_.notify_all();
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool looping_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::starting;
  std::vector<std::string> registered_;
  std::vector<MenuUpdate> updates_;
  std::size_t signals_ = 0;
  int refusals_ = 0;
  std::size_t refused_ = 0;
};

}  // namespace testsupport
