#include "shell/gtk/gtk_shell.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "platform/process/process.h"
#include "platform/single_instance/single_instance.h"
#include "shell/gtk/glib_log.h"
#include "shell/gtk/main_loop.h"
#include "shell/gtk/page_memory.h"
#include "shell/gtk/session_client.h"
#include "shell/gtk/tray_item.h"
#include "shell/gtk/web_view.h"
#include "tray/menu.h"
#include "util/text.h"

namespace shell::gtk {
namespace {

namespace asio = boost::asio;

constexpr const char* kTarget = "tavrelunequenvale_lib::shell";

// The tray picture: a white fast-forward glyph with a three-bar badge, 64 x 64.
cairo_surface_t* draw_icon() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  for (double x : {6.0, 28.0}) {
    cairo_move_to(cr, x, 12);
    cairo_line_to(cr, x + 24, 30);
    cairo_line_to(cr, x, 48);
    cairo_close_path(cr);
  }
  cairo_fill(cr);
  for (double y : {44.0, 51.0, 58.0}) cairo_rectangle(cr, 42, y, 18, 4);
  cairo_fill(cr);
  cairo_destroy(cr);
  return surface;
}

// GLib starts a handler by forking twice and leaves the second child to be adopted. Once
// this process keeps its children's orphans (the process module makes it a child subreaper),
// the adopted handler would stay a zombie here when it ends: so the handler is started as
// our own child, and reaped when it ends.
bool launch_default_handler(const std::string& uri, GAppLaunchContext* launch, GError** error) {
  g_autoptr(GFile) file = g_file_new_for_uri(uri.c_str());
  g_autoptr(GAppInfo) handler = g_file_query_default_handler(file, nullptr, error);
  if (!handler) return false;
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  bool launched;
  if (G_IS_DESKTOP_APP_INFO(handler)) {
    auto reap_later = [](GDesktopAppInfo*, GPid pid, gpointer) {
      g_child_watch_add(
          pid, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
    };
    launched = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(handler), &uris, launch,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, reap_later,
        nullptr, error);
  } else {
    launched = g_app_info_launch_uris(handler, &uris, launch, error);
  }
  return launched;
}

}  // namespace

struct GtkShell::Impl {
  GtkShell* owner = nullptr;
  ShellHooks hooks;
  WindowConfig config;

  Timing timing;
  Bridge bridge;  // what every page's calls reach

  GtkWidget* window = nullptr;
  std::unique_ptr<WebView> page;  // none until first shown, and again once released
  MainLoopTimer release_timer;    // the pending release of a hidden window's page
  MainLoopTimer hand_back_timer;  // the pending hand-back of what a page left behind
  PageMemory memory;
  struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Placement> placement;  // where the window was when it was last hidden

  TrayItem tray;
  SessionClient session;

  std::mutex mutex;
  std::condition_variable cv;
  int exit_code = 0;

  // Set on the main thread when the X display is gone; from then on nothing touches it.
  std::atomic<bool> display_lost{false};
  bool exit_allowed = false;            // under `mutex`: the run-event rule let an exit request through
  std::atomic<bool> show_asked{false};  // the window has been asked for
  MainLoopTimer tray_wait;              // a hidden start waiting for a tray host
  bool waiting_for_tray = false;

  // Expires with this object. Both go on the main thread, where posted work runs, so a
  // look at it there is enough.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  ~Impl() {
    // Taking the page down would talk to the display; the process is about to end anyway.
    if (display_lost) (void)page.release();
  }

  // Queues `fn` on the main loop without waiting for it; work still queued when the shell
  // is gone (a loop iterated after run() returned) is dropped.
  void post(std::function<void(Impl&)> fn) {
    post_main([this, guard = std::weak_ptr<bool>(alive), fn = std::move(fn)] {
      if (!guard.expired()) fn(*this);
    });
  }

  // ---- window ----------------------------------------------------------------------
  // The window lives for the whole run, hidden or shown; its page (the web view) only
  // while it is wanted. Main thread only.

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->close_requested();
    return TRUE;  // a close never destroys the window
  }

  // Closing only hides: the program lives on in the tray. Only hide() lets the page go;
  // a window that is minimised instead keeps it.
  void close_requested() {
    if (display_lost) return;
    // Without a tray nothing could bring a hidden window back.
    if (tray.keep_window_on_screen()) {
      gtk_window_iconify(GTK_WINDOW(window));
      return;
    }
    hide();
  }

  void show() {
    if (display_lost) return;
    release_timer.stop();
    if (!page) create_page();
    GtkWindow* w = GTK_WINDOW(window);
    if (placement && !gtk_widget_get_visible(window)) {
      gtk_window_move(w, placement->x, placement->y);
      gtk_window_resize(w, placement->width, placement->height);
    }
    gtk_window_deiconify(w);
    gtk_widget_show(window);
    gtk_window_present(w);
  }

  // Hides the window at once; its page goes after `keep_hidden_page` unless it is shown
  // again first.
  void hide() {
    if (display_lost) return;
    if (gtk_widget_get_visible(window)) {
      Placement p;
      gtk_window_get_position(GTK_WINDOW(window), &p.x, &p.y);
      gtk_window_get_size(GTK_WINDOW(window), &p.width, &p.height);
      placement = p;
    }
    gtk_widget_hide(window);
    schedule_release();
  }

  // Minimized, the window is still one the user finds (a task bar, a window switcher).
  void show_minimized() {
    if (display_lost) return;
    release_timer.stop();
    if (!page) create_page();
    gtk_window_iconify(GTK_WINDOW(window));
    gtk_widget_show(window);
  }

  // ---- a hidden start ------------------------------------------------------------------
  // Started hidden, the window comes only from the tray icon; with no tray host to take it
  // within a short while (the desktop may start its panel after us), it shows minimized.

  void wait_for_tray() {
    if (show_asked) return;
    waiting_for_tray = true;
    if (tray.host_present() || !tray.host_possible()) return settle_hidden_start();
    tray_wait.start(timing.wait_for_tray, [this] { settle_hidden_start(); });
  }

  // Once, when a host took the icon or the wait is over.
  void settle_hidden_start() {
    if (!waiting_for_tray) return;
    waiting_for_tray = false;
    tray_wait.stop();
    if (show_asked) return;  // the window was asked for meanwhile
    if (tray.host_present()) {
      logging::info(kTarget, "started hidden: the window opens from the tray icon");
      return;
    }
    logging::info(kTarget, "no tray on this desktop: the window starts minimized");
    show_minimized();
  }

  // ---- the display -----------------------------------------------------------------
  // Xlib reports a lost connection to the IO error handler (GDK's ends the process with 1)
  // and then to the display's exit handler (libX11's default exits too). Both of ours
  // return, after which Xlib fails every call on the display. GTK does not expect failed
  // calls (some of GDK's then free what the call never set), so the loop ends at once, no
  // further event reaches GTK, and run() waits for the quit on the runtime's threads. The
  // connection's descriptor is replaced by one that never wakes, so what is left of the
  // loop's last round cannot spin on the dead socket.

  void watch_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    XSetIOErrorHandler(+[](Display*) { return 0; });
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), &Impl::display_gone, this);
    gdk_event_handler_set(
        +[](GdkEvent* event, gpointer data) {
          if (!static_cast<Impl*>(data)->display_lost) gtk_main_do_event(event);
        },
        this, nullptr);
  }

  static void display_gone(Display* x, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (self->display_lost.exchange(true)) return;
    if (const int quiet = ::eventfd(0, EFD_CLOEXEC); quiet >= 0) {
      ::dup3(quiet, ConnectionNumber(x), O_CLOEXEC);
      ::close(quiet);
    }
    logging::warn(kTarget, "the display went away; quitting");
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void create_page() {
    hand_back_timer.stop();
    page = std::make_unique<WebView>(config, bridge);
    gtk_container_add(GTK_CONTAINER(window), page->widget());
    gtk_widget_show(page->widget());
    logging::debug(kTarget, "page created");
  }

  void schedule_release() {
    release_timer.stop();
    if (page) release_timer.start(timing.keep_hidden_page, [this] { release_page(); });
  }

  // Only a hidden window gives its page up; a minimised one is still in use.
  void release_page() {
    if (!page || display_lost || gtk_widget_get_visible(window)) return;
    page.reset();
    logging::debug(kTarget, "page released");
    schedule_hand_back();
  }

  // Made again, a page takes back what it needs from the files.
  void schedule_hand_back() {
    hand_back_timer.start(timing.hand_back_after, [this] {
      if (page) return;
      const auto bytes = memory.hand_back();
      logging::debug(kTarget, "page memory handed back", {{"mapped_kib", bytes / 1024}});
    });
  }

  void build_window() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    const std::string rule =
        fmt::format("window {{ background-color: rgb({},{},{}); }}", std::lround(config.background[0] * 255),
                    std::lround(config.background[1] * 255), std::lround(config.background[2] * 255));
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    // The page has no GTK mnemonics. With a modifier for them, each focus-in asks the X
    // server for the pointer's state, and a server that is ending sends a focus-in just
    // before it goes: GDK then frees what the failed query never set.
    gtk_window_set_mnemonic_modifier(GTK_WINDOW(window), static_cast<GdkModifierType>(0));

    cairo_surface_t* icon = draw_icon();
    if (g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_get_from_surface(icon, 0, 0, 64, 64))
      gtk_window_set_default_icon(pixbuf);
    cairo_surface_destroy(icon);

    // The window exists from the start, only unmapped; its page comes when it is shown.
    gtk_widget_realize(window);
  }
};

void MainLoopTimer::start(std::chrono::milliseconds after, std::function<void()> done) {
  stop();
  done_ = std::move(done);
  const auto ms = static_cast<guint>(std::max<std::int64_t>(after.count(), 0));
  source_ = g_timeout_add(
      ms,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<MainLoopTimer*>(data);
        self->source_ = 0;
        auto done = std::move(self->done_);
        done();
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainLoopTimer::stop() {
  if (source_) g_source_remove(source_);
  source_ = 0;
  done_ = nullptr;
}

void post_main(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

GtkShell::GtkShell(ShellHooks hooks, WindowConfig config, Timing timing) : impl_(std::make_unique<Impl>()) {
  forward_glib_log();
  impl_->owner = this;
  impl_->hooks = std::move(hooks);
  impl_->config = std::move(config);
  impl_->timing = timing;
  impl_->bridge = {impl_->hooks.invoke, [this](std::string_view text) { write_clipboard(text); },
                   [this](std::string_view target) { return open(target); }};
  impl_->build_window();
  impl_->watch_display();
  impl_->schedule_hand_back();  // started hidden, the window may not be wanted for days
}

GtkShell::~GtkShell() = default;

void GtkShell::emit(std::string_view event, std::string_view json_payload) {
  std::string payload =
      util::is_valid_utf8(json_payload) ? std::string(json_payload) : util::decode_utf8_lossy(json_payload);
  impl_->post([event = std::string(event), payload = std::move(payload)](Impl& impl) {
    if (impl.page) impl.page->send_event(event, payload);
  });
}

std::expected<void, std::string> GtkShell::install_tray(bool browser_enabled) {
  Impl& s = *impl_;
  cairo_surface_t* icon = draw_icon();
  auto installed = s.tray.install(browser_enabled, icon,
                                  {[&s](std::string_view id) {
                                     if (s.hooks.on_menu) s.hooks.on_menu(id);
                                   },
                                   [this] { show_main_window(); }, [&s] { s.settle_hidden_start(); }});
  cairo_surface_destroy(icon);
  if (!installed) return installed;
  has_tray_ = true;
  return {};
}

// The tray's changes need no answer: queued in order behind the earlier ones, and the
// caller (a runtime thread, the blocking pool) goes on.
void GtkShell::show_tray(const tray::TrayView& view) {
  impl_->post([view](Impl& impl) { impl.tray.update(view); });
}

void GtkShell::show_tray_again() {
  impl_->post([](Impl& impl) { impl.tray.show_again(); });
}

void GtkShell::set_autostart_checked(bool checked) {
  impl_->post([checked](Impl& impl) { impl.tray.set_checked("autostart", checked); });
}

void GtkShell::show_main_window() {
  impl_->show_asked = true;
  impl_->post([](Impl& impl) { impl.show(); });
}

void GtkShell::hide_main_window() {
  impl_->post([](Impl& impl) { impl.hide(); });
}

// Runs on the caller's thread: GIO's launch is thread-safe, and a caller on a runtime
// thread (the browser panel's open_folder) gets its answer without waiting for the loop.
std::expected<void, std::string> GtkShell::open(std::string_view target) {
  // A sentence the user can act on, GIO's own words after it. A path is a folder or the
  // panel's sign-in page, which is a web page.
  const bool folder = target.starts_with('/') && g_file_test(std::string(target).c_str(), G_FILE_TEST_IS_DIR);
  auto failed = [folder](const GError* error) {
    const bool no_program = error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) ||
                                      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
    std::string text = no_program
                           ? (folder ? "No program is set to open folders" : "No program is set to open web links")
                           : (folder ? "Could not open the folder" : "Could not open the web link");
    if (error) text += " (" + util::decode_utf8_lossy(error->message) + ")";
    return std::unexpected(std::move(text));
  };
  std::string uri(target);
  g_autoptr(GError) error = nullptr;
  // A folder, or the panel's sign-in page: handed over as a file, it goes to the handler of
  // its type (the browser for a page) with a path on the command line that only names it.
  if (target.starts_with('/')) {
    g_autofree gchar* file_uri = g_filename_to_uri(uri.c_str(), nullptr, &error);
    if (!file_uri) return failed(error);
    uri = file_uri;
  }
  // What only this process was meant to see stays behind.
  g_autoptr(GAppLaunchContext) launch = g_app_launch_context_new();
  for (const auto& name : platform::process::variables_for_this_process())
    g_app_launch_context_unsetenv(launch, name.c_str());
  if (!launch_default_handler(uri, launch, &error)) return failed(error);
  return {};
}

void GtkShell::write_clipboard(std::string_view text) {
  impl_->post([text = std::string(text)](Impl& impl) {
    if (impl.display_lost) return;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
  });
}

void GtkShell::pick_folder(std::function<void(std::optional<std::string>)> done) {
  impl_->post([done = std::move(done)](Impl& impl) mutable {
    if (impl.display_lost) return done(std::nullopt);
    GtkWindow* parent = impl.window && gtk_widget_get_visible(impl.window) ? GTK_WINDOW(impl.window) : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                       std::optional<std::string> picked;
                       if (response == GTK_RESPONSE_ACCEPT)
                         if (g_autofree gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)))
                           picked = util::decode_utf8_lossy(name);
                       (*cb)(std::move(picked));
                       delete cb;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     callback);
    gtk_widget_show(dialog);
  });
}

int GtkShell::run() {
  impl_->wait_for_tray();
  if (impl_->tray.host_possible())  // the tray's session bus is there
    if (g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
      impl_->session.start(bus, [this] { request_exit(0); });
  if (!impl_->display_lost) gtk_main();
  std::unique_lock lock(impl_->mutex);
  if (!impl_->display_lost) return impl_->exit_code;
  // The loop ended early (or never began) without its display: the exit request starts
  // the quit, and the quit's own request, once the services are stopped, ends the wait.
  lock.unlock();
  request_exit(0);
  lock.lock();
  impl_->cv.wait(lock, [&] { return impl_->exit_allowed; });
  return impl_->exit_code;
}

void GtkShell::request_exit(int code) {
  if (impl_->hooks.allow_exit && !impl_->hooks.allow_exit(code)) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->exit_allowed = true;
    impl_->exit_code = code;
    impl_->cv.notify_all();
  }
  post_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkShell::evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) {
  impl_->post([body = std::move(body), done = std::move(done)](Impl& impl) mutable {
    if (!impl.page) return done(std::unexpected(std::string("the window has no page")));
    impl.page->evaluate(body, std::move(done));
  });
}

}  // namespace shell::gtk

// The module's entry, looked up by name when the program loads the module.
extern "C" __attribute__((visibility("default"))) shell::Shell* tavrelunequenvale_open_desktop_shell(
    shell::ShellHooks* hooks) {
  shell::gtk::forward_glib_log();  // GTK's own start-up warnings included
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new shell::gtk::GtkShell(std::move(*hooks));
}
