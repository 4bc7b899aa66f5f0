// The window's web view and what lives and dies with it: the app:// pages, the invoke
// bridge, the events the page listens to. The shell makes one when the window is shown and
// drops it after the window has stayed hidden a while; dropping it ends WebKit's web and
// network processes, and the next one loads the front end afresh.
//
//   WebView page(config, bridge);               // starts loading the start page
//   gtk_container_add(window, page.widget());
//   page.send_event("status", json);             // only when the page listens to it
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "commands/commands.h"

namespace shell::gtk {

struct WindowConfig;

// What the page's calls reach outside the web view.
struct Bridge {
  // The window's own commands; false for a name that is not in the table.
  std::function<bool(std::string name, std::string payload_json, commands::WindowAnswer answer)> invoke;
  std::function<void(std::string_view text)> write_clipboard;
  std::function<std::expected<void, std::string>(std::string_view target)> open;
};

class WebView {
 public:
  // Call on the main thread. `config` and `bridge` must outlive the view.
  WebView(const WindowConfig& config, const Bridge& bridge);
  // Takes the view out of its window and releases it with its own web context.
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  GtkWidget* widget() const;
  void send_event(const std::string& event, const std::string& payload);
  // Runs `body` as an async function in the page; `done` gets the result as JSON text or
  // the exception's message.
  void evaluate(const std::string& body, std::function<void(std::expected<std::string, std::string>)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::gtk
