#include "platform/shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstring>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "platform/shell/gtk/acl.h"
#include "platform/shell/gtk/assets.h"
#include "platform/shell/gtk/tray_item.h"
#include "util/json.h"
#include "util/text.h"

namespace platform::shell::gtk {
namespace {

namespace asio = boost::asio;

constexpr const char* kScheme = "app";
constexpr const char* kStartPage = "app://localhost/";
constexpr const char* kOrigin = "app://localhost";
constexpr const char* kHandler = "tq";

// Defined before any page script runs. Calls travel as text: the command name as a JSON
// string, a line break, the argument object as JSON; the reply is {"ok":value} or
// {"err":text}.
constexpr const char* kBridgeScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.tq;
  const handlers = new Map();
  async function invoke(cmd, args) {
    const text = JSON.stringify(args === undefined ? {} : args);
    const reply = JSON.parse(await channel.postMessage(JSON.stringify(String(cmd)) + '\n' + (text === undefined ? 'null' : text)));
    if ('err' in reply) throw reply.err;
    return reply.ok;
  }
  async function listen(event, handler) {
    const list = handlers.get(event) ?? [];
    handlers.set(event, list);
    list.push(handler);
    try {
      await invoke('plugin:event|listen', { event: String(event) });
    } catch (e) {
      list.splice(list.indexOf(handler), 1);
      throw e;
    }
  }
  async function writeText(text) {
    await invoke('plugin:clipboard-manager|write_text', { text: String(text) });
  }
  function dispatch(event, payload) {
    const list = handlers.get(event);
    if (!list || list.length === 0) return;
    const value = JSON.parse(payload);
    for (const h of list.slice()) {
      try { h(value); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '__TQ_HOSTED__', { value: true });
  Object.defineProperty(window, '__TQ_BRIDGE__', { value: Object.freeze({ invoke, listen, writeText }) });
  Object.defineProperty(window, '__TQ_DISPATCH__', { value: dispatch });
})();)JS";

void run_closure(std::function<void()>* fn) { (*fn)(); }

// Queues `fn` on the GTK main loop, also when called from it: callers may be in the
// middle of GTK work (a log line written inside a signal handler).
void post_main(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        run_closure(static_cast<std::function<void()>*>(d));
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

std::string ok_reply(const std::string& json) { return "{\"ok\":" + json + "}"; }
std::string err_reply(const std::string& text) {
  return "{\"err\":" + nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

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

}  // namespace

struct GtkShell::Impl {
  GtkShell* owner = nullptr;
  ShellHooks hooks;
  WindowConfig config;
  std::thread::id main_thread;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  std::set<std::string> listened;  // events the page listens to; main thread only

  TrayItem tray;

  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  int exit_code = 0;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Runs `fn` on the main loop and waits for it, unless the loop has ended.
  void run_and_wait(std::function<void()> fn) {
    if (on_main()) return fn();
    auto done = std::make_shared<bool>(false);
    post_main([this, fn = std::move(fn), done] {
      fn();
      std::lock_guard lock(mutex);
      *done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return *done || ended; });
  }

  // ---- pages -----------------------------------------------------------------------

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!g_str_has_prefix(uri, kOrigin) || (uri[std::strlen(kOrigin)] != '/' && uri[std::strlen(kOrigin)] != '\0')) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = window_asset(path ? path : "/");
    if (!asset) {
      logging::error("tavrelunequenvale_lib::platform::shell", "asset not found: index.html");
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "asset not found: index.html");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Only the app's own pages load in the window; a link meant for a new window goes to
  // the system's browser when it is a web link.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool own = uri == kOrigin || uri.starts_with(std::string(kOrigin) + "/");
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && (uri.starts_with("http://") || uri.starts_with("https://")))
      self->owner->open(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has no listeners yet.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->listened.clear();
  }

  // ---- the bridge ------------------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    auto answer = [self, js, reply](std::string text) {
      auto deliver = [js, reply, text = std::move(text)] {
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      };
      (void)self;
      post_main(std::move(deliver));
    };
    if (!jsc_value_is_string(value)) {
      answer(err_reply("invalid call"));
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    std::string message(raw);
    g_free(raw);
    const auto split = message.find('\n');
    std::string name = message.substr(0, split);
    std::string payload = split == std::string::npos ? "{}" : message.substr(split + 1);
    if (auto parsed = util::json::parse(name))
      if (auto text = util::json::read_string(*parsed)) name = *text;
    self->dispatch(std::move(name), std::move(payload), std::move(answer));
    return TRUE;
  }

  void dispatch(std::string name, std::string payload, std::function<void(std::string)> answer) {
    if (name.starts_with("plugin:")) {
      if (!command_allowed(name, config.label)) return answer(err_reply(not_allowed_text(name)));
      auto parsed = util::json::parse(payload);
      auto member = [&](std::string_view key) -> std::optional<std::string> {
        if (!parsed || !parsed->is_object()) return std::nullopt;
        const auto* v = parsed->find(key);
        if (!v) return std::nullopt;
        auto s = util::json::read_string(*v);
        return s ? std::optional<std::string>(*s) : std::nullopt;
      };
      if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
        auto event = member("event");
        if (!event) return answer(err_reply(fmt::format("invalid args `event` for command `{}`", name.substr(7))));
        if (name.ends_with("|listen")) listened.insert(*event);
        else listened.erase(*event);
        return answer(ok_reply("null"));
      }
      if (name == "plugin:clipboard-manager|write_text") {
        auto text = member("text");
        if (!text) return answer(err_reply("invalid args `text` for command `write_text`"));
        owner->write_clipboard(*text);
        return answer(ok_reply("null"));
      }
      if (name == "plugin:opener|open_url") {
        auto url = member("url");
        if (!url) return answer(err_reply("invalid args `url` for command `open_url`"));
        owner->open(*url);
        return answer(ok_reply("null"));
      }
      // Granted but not offered by this shell.
      return answer(err_reply(commands::not_found_text(name)));
    }
    auto on_answer = [answer](std::expected<std::string, std::string> outcome) {
      answer(outcome ? ok_reply(*outcome) : err_reply(outcome.error()));
    };
    if (!hooks.invoke || !hooks.invoke(name, std::move(payload), std::move(on_answer)))
      answer(err_reply(commands::not_found_text(name)));
  }

  void send_event(const std::string& event, const std::string& payload) {
    if (!view || !listened.contains(event)) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "event", g_variant_new_string(event.c_str()));
    g_variant_dict_insert_value(&args, "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(view, "window.__TQ_DISPATCH__(event, payload);", -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }

  // ---- window ----------------------------------------------------------------------

  void build_window() {
    context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, kScheme, &Impl::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::tq", G_CALLBACK(&Impl::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    const GdkRGBA bg{config.background[0], config.background[1], config.background[2], config.background[3]};
    webkit_web_view_set_background_color(view, &bg);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::load_changed), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = fmt::format("window {{ background-color: rgb({},{},{}); }}",
                                         std::lround(config.background[0] * 255), std::lround(config.background[1] * 255),
                                         std::lround(config.background[2] * 255));
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // Closing only hides: the program lives on in the tray.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                       // Without a tray nothing could bring a hidden window back.
                       if (static_cast<Impl*>(data)->tray.keep_window_on_screen()) {
                         gtk_window_iconify(GTK_WINDOW(w));
                         return TRUE;
                       }
                       gtk_widget_hide(w);
                       return TRUE;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    cairo_surface_t* icon = draw_icon();
    if (GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(icon, 0, 0, 64, 64)) {
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
    cairo_surface_destroy(icon);

    // The window exists from the start, only unmapped, so showing it later is instant.
    gtk_widget_realize(window);
    webkit_web_view_load_uri(view, kStartPage);
  }
};

GtkShell::GtkShell(ShellHooks hooks, WindowConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->hooks = std::move(hooks);
  impl_->config = std::move(config);
  impl_->main_thread = std::this_thread::get_id();
  impl_->build_window();
}

GtkShell::~GtkShell() = default;

void GtkShell::emit(std::string_view event, std::string_view json_payload) {
  std::string payload = util::is_valid_utf8(json_payload) ? std::string(json_payload) : util::decode_utf8_lossy(json_payload);
  post_main([impl = impl_.get(), event = std::string(event), payload = std::move(payload)] {
    impl->send_event(event, payload);
  });
}

std::expected<void, std::string> GtkShell::install_tray(bool browser_enabled) {
  Impl& s = *impl_;
  cairo_surface_t* icon = draw_icon();
  auto installed = s.tray.install(browser_enabled, icon,
                                  {[&s](std::string_view id) {
                                     if (s.hooks.on_menu) s.hooks.on_menu(id);
                                   },
                                   [this] { show_main_window(); }});
  cairo_surface_destroy(icon);
  if (!installed) return installed;
  has_tray_ = true;
  return {};
}

void GtkShell::show_tray(const tray::TrayView& view) {
  impl_->run_and_wait([impl = impl_.get(), view] { impl->tray.update(view); });
}

void GtkShell::show_tray_again() {
  impl_->run_and_wait([impl = impl_.get()] { impl->tray.show_again(); });
}

void GtkShell::set_autostart_checked(bool checked) {
  impl_->run_and_wait([impl = impl_.get(), checked] { impl->tray.set_checked("autostart", checked); });
}

void GtkShell::show_main_window() {
  post_main([impl = impl_.get()] {
    GtkWindow* w = GTK_WINDOW(impl->window);
    gtk_window_deiconify(w);
    gtk_widget_show(impl->window);
    gtk_window_present(w);
  });
}

void GtkShell::hide_main_window() {
  post_main([impl = impl_.get()] { gtk_widget_hide(impl->window); });
}

void GtkShell::open(std::string_view target) {
  post_main([target = std::string(target)] {
    std::string uri = target;
    if (!target.starts_with("http://") && !target.starts_with("https://")) {
      gchar* file_uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
      if (!file_uri) return;
      uri = file_uri;
      g_free(file_uri);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      logging::warn("tavrelunequenvale_lib::platform::shell", "could not open", {{"error", std::string(error->message)}});
      g_error_free(error);
    }
  });
}

void GtkShell::write_clipboard(std::string_view text) {
  post_main([text = std::string(text)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
  });
}

void GtkShell::pick_folder(std::function<void(std::optional<std::string>)> done) {
  post_main([impl = impl_.get(), done = std::move(done)]() mutable {
    GtkWindow* parent = impl->window && gtk_widget_get_visible(impl->window) ? GTK_WINDOW(impl->window) : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                       std::optional<std::string> picked;
                       if (response == GTK_RESPONSE_ACCEPT)
                         if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           picked = util::decode_utf8_lossy(name);
                           g_free(name);
                         }
                       (*cb)(std::move(picked));
                       delete cb;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     callback);
    gtk_widget_show(dialog);
  });
}

int GtkShell::run() {
  gtk_main();
  std::lock_guard lock(impl_->mutex);
  impl_->ended = true;
  impl_->cv.notify_all();
  return impl_->exit_code;
}

void GtkShell::request_exit(int code) {
  if (impl_->hooks.allow_exit && !impl_->hooks.allow_exit(code)) return;
  post_main([impl = impl_.get(), code] {
    impl->exit_code = code;
    gtk_main_quit();
  });
}

void GtkShell::evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) {
  post_main([impl = impl_.get(), body = std::move(body), done = std::move(done)]() mutable {
    auto* cb = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        impl->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* cb = static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            (*cb)(std::unexpected(std::string(error->message)));
            g_error_free(error);
          } else {
            char* json = jsc_value_to_json(value, 0);
            (*cb)(std::string(json ? json : "null"));
            g_free(json);
            g_object_unref(value);
          }
          delete cb;
        },
        cb);
  });
}

}  // namespace platform::shell::gtk

// The module's entry, looked up by name when the program loads the module.
extern "C" __attribute__((visibility("default"))) platform::shell::Shell* tavrelunequenvale_open_desktop_shell(
    platform::shell::ShellHooks* hooks) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new platform::shell::gtk::GtkShell(std::move(*hooks));
}
