// The desktop's session manager, over the session bus (org.gnome.SessionManager: GNOME's,
// which MATE and others share): the program registers as a client, agrees when asked
// whether the session may end, and takes its orderly quit when the session ends. Main
// thread only.
#pragma once
#include <gio/gio.h>

#include <functional>
#include <string>

#include "shell/gtk/glib_ptr.h"

namespace shell::gtk {

class SessionClient {
 public:
  SessionClient() = default;
  ~SessionClient();
  SessionClient(const SessionClient&) = delete;
  SessionClient& operator=(const SessionClient&) = delete;

  // Registers on `bus` when a session manager is there; `end` is called once the session
  // ends or the manager asks the client to stop.
  void start(GDBusConnection* bus, std::function<void()> end);

 private:
  static void registered(GObject* source, GAsyncResult* result, gpointer data);
  static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* signal, GVariant*,
                        gpointer data);
  void respond();

  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GCancellable> cancel_;
  std::function<void()> end_;
  std::string client_;  // the manager's object for this client
  guint subscription_ = 0;
  bool ended_ = false;
};

}  // namespace shell::gtk
