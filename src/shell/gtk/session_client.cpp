#include "shell/gtk/session_client.h"

#include <cstdlib>
#include <memory>

#include "log/log.h"

namespace shell::gtk {
namespace {

constexpr const char* kTarget = "tavrelunequenvale_lib::shell";
constexpr const char* kManager = "org.gnome.SessionManager";
constexpr const char* kClientInterface = "org.gnome.SessionManager.ClientPrivate";
constexpr const char* kAppId = "com.tavrelune.quenvale";

}  // namespace

SessionClient::~SessionClient() {
  if (cancel_) g_cancellable_cancel(cancel_.get());
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

void SessionClient::start(GDBusConnection* bus, std::function<void()> end) {
  if (!bus || bus_) return;
  bus_.reset(G_DBUS_CONNECTION(g_object_ref(bus)));
  end_ = std::move(end);
  cancel_.reset(g_cancellable_new());
  // Subscribed first: the bus tells which connection owns the manager's name before the
  // manager's first signal can come, and signals from any other are dropped.
  subscription_ =
      g_dbus_connection_signal_subscribe(bus_.get(), kManager, kClientInterface, nullptr, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &SessionClient::on_signal, this, nullptr);
  // A session that started the program names it so; a manager that is not running is not
  // started for us.
  const char* startup_id = std::getenv("DESKTOP_AUTOSTART_ID");
  g_dbus_connection_call(bus_.get(), kManager, "/org/gnome/SessionManager", kManager, "RegisterClient",
                         g_variant_new("(ss)", kAppId, startup_id ? startup_id : ""), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, cancel_.get(), &SessionClient::registered, this);
}

void SessionClient::registered(GObject* source, GAsyncResult* result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) return;  // no session manager, or this one would not have us; cancelled: `data` is gone
  auto* self = static_cast<SessionClient*>(data);
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  self->client_ = path;
  logging::debug(kTarget, "registered with the session manager", {{"client", self->client_}});
}

void SessionClient::on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* signal,
                              GVariant*, gpointer data) {
  auto* self = static_cast<SessionClient*>(data);
  if (self->client_.empty() || self->client_ != path) return;  // another client's
  const std::string name = signal;
  // Nothing here keeps a session from ending: the services stop on the way out.
  if (name == "QueryEndSession") return self->respond();
  if (name != "EndSession" && name != "Stop") return;
  if (name == "EndSession") self->respond();
  if (self->ended_) return;
  self->ended_ = true;
  logging::info(kTarget, "the session is ending; quitting");
  if (self->end_) self->end_();
}

void SessionClient::respond() {
  g_dbus_connection_call(bus_.get(), kManager, client_.c_str(), kClientInterface, "EndSessionResponse",
                         g_variant_new("(bs)", TRUE, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
                         cancel_.get(), nullptr, nullptr);
}

}  // namespace shell::gtk
