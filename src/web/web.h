// The browser control panel: a local HTTP server on 127.0.0.1 that serves the front end,
// signs a browser in by a one-time link, runs the commands posted to it and streams the
// "status" and "log" events.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/commands.h"
#include "log/log.h"
#include "util/clock.h"

namespace web {

// Timings and the token clock; the defaults are the program's. Tests shorten them.
// `headless`: the program runs without a display, so its pages point to the terminal
// rather than to a tray or window, and the sign-in link goes to the opener as it is (the
// headless opener prints it on the program's own terminal). Otherwise the opener gets a
// sign-in page in `sign_in_folder` (the single-instance folder when empty), which is
// removed once its link is used, at `sign_in_page_life`, or when the panel turns off.
struct Options {
  std::chrono::milliseconds keep_alive{15000};       // event-stream comment after this silence
  std::chrono::milliseconds idle_timeout{60000};     // a connection with no request in flight
  std::chrono::milliseconds request_timeout{30000};  // reading one request's body
  std::chrono::milliseconds write_timeout{60000};    // one answer, or one event-stream piece
  std::size_t max_connections = 256;                 // open at once; more are closed unread
  util::SteadyClock now = util::steady_now;          // token ages
  bool headless = false;
  std::filesystem::path sign_in_folder;
  std::chrono::milliseconds sign_in_page_life{120000};  // the link's own life
};

namespace detail {
struct WebState;
}

// One panel: its options, its server task, its sign-in links and sessions, its event
// streams and its port. The program owns one; a test may own several, each independent.
// Its tasks hold its state, so they may outlive the object; destroying it turns it off.
//
//   auto panel = std::make_shared<web::PanelServer>(options);
//   web::attach(panel, context);          // the context's hooks reach it by a weak handle
//   panel->set_enabled(context, true);
//   ...
//   co_await panel->stop();               // before the object goes
class PanelServer {
 public:
  explicit PanelServer(Options options = {});
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Replaces the options; takes effect for servers and requests that start afterwards.
  void configure(Options options);

  // Turns the panel on (starts the server task) or off (stops it, signs every browser out
  // and voids every sign-in link). Returns at once; callable from any thread.
  void set_enabled(std::shared_ptr<commands::Context> app, bool enabled);

  // Turns the panel off for the end of the run and returns once no listener of it is open,
  // so a copy started next finds the port free.
  boost::asio::awaitable<void> stop();

  // Hand one event to every open event stream; nothing is serialised while none is open.
  void push_status(const orchestrator::StateSnapshot& snapshot);
  void push_log(const logging::LogEntry& entry);

  // Makes a one-time token and hands the sign-in link to the shell's opener.
  [[nodiscard]] std::expected<void, std::string> launch_browser_panel(commands::Context& app);

  // The port the server listens on; 0 while the panel is off or still binding.
  std::uint16_t port() const;

  // Completes once the panel's current server has published its port or given up binding
  // (or the panel is off); true when a port is published.
  boost::asio::awaitable<bool> settled();

 private:
  std::shared_ptr<detail::WebState> state_;
};

// Points the context's panel hooks (turning it on and off, status events, a sign-in link)
// at `panel` by weak handles: once the panel is gone they do nothing, or say it is off.
void attach(const std::shared_ptr<PanelServer>& panel, const std::shared_ptr<commands::Context>& context);

}  // namespace web
