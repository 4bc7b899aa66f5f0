/*
 * Shows the front end in a WebKitGTK view, serves its pages and carries calls and events between
 * page and shell. A call leaves the injected script as text, arrives in on_message and goes
 * through dispatch to the shell's own "plugin:" commands or to the bridge; its answer returns
 * through post_main as a JSON reply. Events run the other way: the page's listen call fills
 * `listened`, and send_event drops what is not in it. WebKit's signals carry a plain pointer to
 * Impl, so the destructor cuts them before Impl is freed.
 */
#include "shell/gtk/web_view.h"

#include <webkit2/webkit2.h>

#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "shell/gtk/acl.h"
#include "shell/gtk/assets.h"
#include "shell/gtk/glib_ptr.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/main_loop.h"
#include "util/json.h"

namespace shell::gtk {
namespace {

constexpr const char* kScheme = "app";
constexpr const char* kStartPage = "app://localhost/";
constexpr const char* kOrigin = "app://localhost";
// The same name stands in kBridgeScript as messageHandlers.tq and in the signal detail in build();
// change all three together or calls stop arriving.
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

// `json` is pasted in as it is, so it must be one whole JSON value: "null" gives {"ok":null}, and
// the page's invoke then returns null.
std::string ok_reply(const std::string& json) { return "{\"ok\":" + json + "}"; }
// The page's invoke throws this text. With `replace`, bytes that are not valid UTF-8 become
// replacement characters; the default handler would throw here and the call would get no answer.
std::string err_reply(const std::string& text) {
  return "{\"err\":" + nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
}

}  // namespace

struct WebView::Impl {
  const WindowConfig* config = nullptr;
  const Bridge* bridge = nullptr;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitWebView> view;  // goes before its context
  std::set<std::string> listened;  // events the page listens to

  // ---- pages -----------------------------------------------------------------------

  static void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::size_t origin = std::strlen(kOrigin);
    if (!g_str_has_prefix(uri, kOrigin) || (uri[origin] != '/' && uri[origin] != '\0'))
      return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = window_asset(path ? path : "/");
    if (!asset) {
      logging::error("tavrelunequenvale_lib::shell", "asset not found: index.html");
      return finish_with_error(request, G_IO_ERROR_FAILED, "asset not found: index.html");
    }
    // g_bytes_new copies, so the stream stays readable after `asset` goes out of scope at the
    // return.
    g_autoptr(GBytes) bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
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
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
        (uri.starts_with("http://") || uri.starts_with("https://")))
      if (auto opened = self->bridge->open(uri); !opened)
        logging::warn("tavrelunequenvale_lib::shell", "could not open", {{"error", opened.error()}});
    // Reached by a foreign address in the window itself and by every new-window request, so no
    // second window opens. An https link for a new window has gone to bridge->open by now;
    // followed in place, it is just dropped.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The set is cleared at commit rather than at the start of a load, because until then the old
  // document is still there and needs its events if the load fails.
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has no listeners yet.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->listened.clear();
  }

  // ---- the bridge ------------------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    JSCContext* js = jsc_value_get_context(value);
    // These two references are released by the delivery below, so each call must be answered
    // exactly once on every path. A second answer would release references it does not hold, and a
    // missing one would leak them and leave the page waiting.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    // The reply keeps what it needs alive, so an answer that comes after the view has
    // gone is delivered to nobody rather than to freed memory. The references end on the
    // main thread, in the answer's one delivery.
    auto answer = [js, reply](std::string text) {
      post_main([js, reply, text = std::move(text)] {
        g_autoptr(JSCContext) context = js;
        const std::unique_ptr<WebKitScriptMessageReply, GlibUnref<webkit_script_message_reply_unref>> owned(reply);
        g_autoptr(JSCValue) v = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(owned.get(), v);
      });
    };
    if (!jsc_value_is_string(value)) {
      answer(err_reply("invalid call"));
      return TRUE;
    }
    g_autofree char* raw = jsc_value_to_string(value);
    std::string message(raw);
    // JSON.stringify escapes line breaks, so the first raw one is the separator: "a", a break and
    // {"n":1} give the name "a", still quoted, and the payload {"n":1}. Without a break the whole
    // text is the name and the payload is {}.
    const auto split = message.find('\n');
    std::string name = message.substr(0, split);
    std::string payload = split == std::string::npos ? "{}" : message.substr(split + 1);
    if (auto parsed = util::json::parse(name))
      if (auto text = util::json::read_string(*parsed)) name = *text;
    self->dispatch(std::move(name), std::move(payload), std::move(answer));
    return TRUE;
  }

  void dispatch(std::string name, std::string payload, std::function<void(std::string)> answer) {
    if (name.starts_with("plugin:")) return dispatch_shell_command(name, payload, answer);
    // Captures a copy of `answer` and not `this`, so a late outcome does not need the view; the
    // original stays usable for the not-found case below.
    auto on_answer = [answer](std::expected<std::string, std::string> outcome) {
      answer(outcome ? ok_reply(*outcome) : err_reply(outcome.error()));
    };
    // A false return must mean that on_answer is never called, or the page's one reply would be
    // given twice. `name` is copied, not moved, because the error text still needs it.
    if (!bridge->invoke || !bridge->invoke(name, std::move(payload), std::move(on_answer)))
      answer(err_reply(commands::not_found_text(name)));
  }

  // The shell's own commands ("plugin:<module>|<command>"), behind the grant table.
  void dispatch_shell_command(const std::string& name, const std::string& payload,
                              const std::function<void(std::string)>& answer) {
    if (!command_allowed(name, config->label)) return answer(err_reply(not_allowed_text(name)));
    auto parsed = util::json::parse(payload);
    // Gives nothing alike for text that does not parse, a payload that is not an object, a missing
    // key and a value that is not a string, so each command needs only one check.
    auto member = [&](std::string_view key) -> std::optional<std::string> {
      if (!parsed || !parsed->is_object()) return std::nullopt;
      const auto* v = parsed->find(key);
      if (!v) return std::nullopt;
      auto s = util::json::read_string(*v);
      return s ? std::optional<std::string>(*s) : std::nullopt;
    };
    // `listened` holds an event once however many handlers the page has for it, so a single
    // unlisten stops its delivery to all of them.
    if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
      auto event = member("event");
      if (!event) return answer(err_reply(fmt::format("invalid args `event` for command `{}`", name.substr(7))));
      // The bar is part of the test: "unlisten" ends in "listen" as well, but not in "|listen".
      if (name.ends_with("|listen"))
        listened.insert(*event);
      else
        listened.erase(*event);
      return answer(ok_reply("null"));
    }
    if (name == "plugin:clipboard-manager|write_text") {
      auto text = member("text");
      if (!text) return answer(err_reply("invalid args `text` for command `write_text`"));
      bridge->write_clipboard(*text);
      return answer(ok_reply("null"));
    }
    if (name == "plugin:opener|open_url") {
      auto url = member("url");
      if (!url) return answer(err_reply("invalid args `url` for command `open_url`"));
      auto opened = bridge->open(*url);
      return answer(opened ? ok_reply("null") : err_reply(opened.error()));
    }
    // Granted but not offered by this shell.
    answer(err_reply(commands::not_found_text(name)));
  }

  // ---- making the view -------------------------------------------------------------

  // Each view gets a web context of its own: releasing both is what lets WebKit end its
  // web and network processes.
  void build() {
    context.reset(webkit_web_context_new());
    // The scheme must be registered before the start page is loaded. serve is handed `this` but
    // uses nothing of it.
    webkit_web_context_register_uri_scheme(context.get(), kScheme, &Impl::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    // Embedded frames get no bridge object, as the script goes into the top frame only. The two
    // null lists set no address filter.
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // Connected before the handler is registered, so no message can arrive without a receiver.
    g_signal_connect(content, "script-message-with-reply-received::tq", G_CALLBACK(&Impl::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);

    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    // The context and the content manager can be given only at construction. The view holds its
    // own references, so the autoptrs above may let go at the return.
    view.reset(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                            content, "settings", settings, nullptr)));
    g_object_ref_sink(view.get());  // ours until the destructor, whatever container holds it
    const auto& bg = config->background;
    const GdkRGBA colour{bg[0], bg[1], bg[2], bg[3]};
    webkit_web_view_set_background_color(view.get(), &colour);
    g_signal_connect(view.get(), "decide-policy", G_CALLBACK(&Impl::decide_policy), this);
    g_signal_connect(view.get(), "load-changed", G_CALLBACK(&Impl::load_changed), this);
    // Loaded last, so that the first navigation already passes through decide_policy, where the
    // start page counts as the app's own.
    webkit_web_view_load_uri(view.get(), kStartPage);
  }
};

WebView::WebView(const WindowConfig& config, const Bridge& bridge) : impl_(std::make_unique<Impl>()) {
  impl_->config = &config;
  impl_->bridge = &bridge;
  impl_->build();
}

WebView::~WebView() {
  // Nothing of the old page may reach this object again: its signals are cut first.
  g_signal_handlers_disconnect_by_data(impl_->view.get(), impl_.get());
  // The message signal sits on the content manager, a separate object, so cutting the view's
  // handlers does not cover it.
  if (WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(impl_->view.get()))
    g_signal_handlers_disconnect_by_data(content, impl_.get());
  gtk_widget_destroy(GTK_WIDGET(impl_->view.get()));
  // The view's and the context's references go with impl_, in that order.
}

GtkWidget* WebView::widget() const { return GTK_WIDGET(impl_->view.get()); }

// An event without a listener is dropped, not kept for later. `payload` must be JSON text, since
// the page's dispatch runs JSON.parse on it.
void WebView::send_event(const std::string& event, const std::string& payload) {
  if (!impl_->listened.contains(event)) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // The strings travel as arguments and are not pasted into the script, so quotes in them need no
  // escaping. GVariant strings must be valid UTF-8.
  g_variant_dict_insert_value(&args, "event", g_variant_new_string(event.c_str()));
  g_variant_dict_insert_value(&args, "payload", g_variant_new_string(payload.c_str()));
  webkit_web_view_call_async_javascript_function(impl_->view.get(), "window.__TQ_DISPATCH__(event, payload);", -1,
                                                 g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

void WebView::evaluate(const std::string& body, std::function<void(std::expected<std::string, std::string>)> done) {
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  // The C callback can carry only a pointer, so `done` moves to the heap; the callback takes
  // ownership first and frees it on both the error and the success path.
  auto* cb = new Done(std::move(done));
  webkit_web_view_call_async_javascript_function(
      impl_->view.get(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Done> cb(static_cast<Done*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) return (*cb)(std::unexpected(std::string(error->message)));
        // A result with no JSON form comes back as a null pointer: a body that returns nothing
        // yields undefined, and `done` gets "null".
        g_autofree char* json = jsc_value_to_json(value, 0);
        (*cb)(std::string(json ? json : "null"));
      },
      cb);
}

}  // namespace shell::gtk
