#include <fmt/format.h>
#include <openssl/crypto.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "orchestrator/app.h"
#include "platform/single_instance/single_instance.h"
#include "util/async/task.h"
#include "util/random.h"
#include "util/text.h"
#include "web/detail/state.h"

namespace web {
namespace detail {
namespace {
constexpr const char* kTarget = "tavrelunequenvale_lib::web";
constexpr const char* kTurnedOff = "Browser access is turned off. Turn it on in the Dashboard.";
}  // namespace

// ---- sign-in pieces ----------------------------------------------------------------

std::string random_token() { return util::random_hex(32); }

bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool token_alive(std::chrono::steady_clock::time_point issued, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - issued).count() <= 119;
}

bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

bool cookie_has_session(std::string_view value, const std::vector<std::string>& sessions) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = value.find(';', start);
    std::string_view piece = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    constexpr std::string_view name = "qorv_session=";
    if (piece.starts_with(name)) {
      const std::string_view id = piece.substr(name.size());
      bool found = false;
      for (const auto& s : sessions) found = equal_secret(id, s) || found;  // no early exit
      if (found) return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

const char* const kExpiredPage =
    "<!doctype html><meta charset=utf-8><title>TavreluneQuenvale</title>"
    "<body style=\"font-family:system-ui;background:#0E1116;color:#E6E9EF;padding:3em\">"
    "<h2>This link has expired</h2>"
    "<p>Open the control panel in your browser again from the TavreluneQuenvale tray icon (Open in Browser).</p>";
const char* const kExpiredPageHeadless =
    "<!doctype html><meta charset=utf-8><title>TavreluneQuenvale</title>"
    "<body style=\"font-family:system-ui;background:#0E1116;color:#E6E9EF;padding:3em\">"
    "<h2>This link has expired</h2>"
    "<p>Run tavrelunequenvale again in a terminal to get a new sign-in link.</p>";

namespace {

// One name or value of an application/x-www-form-urlencoded list.
std::string form_decode(std::string_view s) { return util::decode_utf8_lossy(util::form_decode(s)); }

// Drops the expired tokens; their pages, to remove once the tokens lock is released.
std::vector<std::filesystem::path> prune(std::vector<PendingToken>& tokens, std::chrono::steady_clock::time_point now) {
  std::vector<std::filesystem::path> pages;
  std::erase_if(tokens, [&](PendingToken& t) {
    if (token_alive(t.issued, now)) return false;
    pages.push_back(std::move(t.page));
    return true;
  });
  return pages;
}

void remove_pages(const std::vector<std::filesystem::path>& pages) {
  for (const auto& page : pages) remove_sign_in_page(page);
}

}  // namespace

AuthAnswer auth(WebState& s, std::string_view query, bool has_session_now) {
  std::vector<std::string> presented;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const auto piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const auto name = form_decode(piece.substr(0, eq));
      if (name == "token")
        presented.push_back(eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  const std::string plain = "text/plain; charset=utf-8";
  if (presented.empty()) return {400, plain, "", "", "Failed to deserialize query string: missing field `token`"};
  if (presented.size() > 1) return {400, plain, "", "", "Failed to deserialize query string: duplicate field `token`"};

  const auto now = s.current_options().now();
  bool found = false;
  std::vector<std::filesystem::path> pages;
  {
    std::lock_guard lock(s.tokens_mutex);
    pages = prune(s.tokens, now);
    std::erase_if(s.tokens, [&](PendingToken& t) {
      const bool same = equal_secret(t.token, presented.front());
      if (same) pages.push_back(std::move(t.page));  // used: its page has done its work
      found = found || same;
      return same;
    });
  }
  remove_pages(pages);
  if (found) {
    const std::string id = random_token();
    {
      std::lock_guard lock(s.sessions_mutex);
      s.sessions.push_back(id);
    }
    return {303, "", "/", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", "qorv_session", id), ""};
  }
  if (has_session_now) return {303, "", "/", "", ""};
  return {403, "text/html; charset=utf-8", "", "", s.current_options().headless ? kExpiredPageHeadless : kExpiredPage};
}

namespace {

// Turns the panel off: its server stops, every browser is signed out and every link voided.
// The server lock covers only the slot, the port and the two stores: the stop signal's
// wake-ups and the log line come after it is released.
void turn_off(WebState& s) {
  std::shared_ptr<StopFlag> flag;
  std::vector<PendingToken> voided;
  {
    std::lock_guard lock(s.server_mutex);
    if (!s.server) return;
    flag = std::move(s.server);
    s.server.reset();
    s.port.exchange(0);
    {
      std::lock_guard l(s.sessions_mutex);
      s.sessions.clear();
    }
    {
      std::lock_guard l(s.tokens_mutex);
      voided = std::exchange(s.tokens, {});
    }
    s.settle->locked([&] { s.binding = nullptr; });
  }
  for (const auto& t : voided) remove_sign_in_page(t.page);
  flag->stop();
  logging::info(kTarget, "browser control panel turned off");
  s.settle->wake_all();
}

// The coroutines behind the members take the state by value, so they keep it while they wait.
// Every change of the settle record wakes all its waiters (a listener closing wakes those
// waiting for a port), so each waits on until its own condition holds.
asio::awaitable<void> stop_panel(std::shared_ptr<WebState> s) {
  turn_off(*s);
  WebState* sp = s.get();
  const auto no_listener = [sp] { return sp->listeners == 0; };
  while (!s->settle->locked(no_listener)) co_await util::async::detail::wait_until(s->settle, no_listener);
}

asio::awaitable<bool> settle_panel(std::shared_ptr<WebState> s) {
  WebState* sp = s.get();
  const auto settled = [sp] { return sp->binding == nullptr; };
  while (!s->settle->locked(settled)) co_await util::async::detail::wait_until(s->settle, settled);
  co_return s->port.load() != 0;
}

asio::awaitable<void> remove_page_at_end(std::filesystem::path page, std::chrono::milliseconds life,
                                         std::shared_ptr<StopFlag> flag) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (util::async::sleep_for(life) || stopped(flag));
  remove_sign_in_page(page);
}

// A page nobody opened goes when its link does; turning the panel off (the end of the run
// included) removes it sooner and ends this wait.
void remove_page_later(WebState& s, commands::Context& app, std::filesystem::path page,
                       std::chrono::milliseconds life) {
  if (!app.app) return;
  std::shared_ptr<StopFlag> flag;
  {
    std::lock_guard lock(s.server_mutex);
    flag = s.server;
  }
  if (!flag) return;
  util::async::spawn(app.app->executor(), "sign-in page removal",
                     [page = std::move(page), life, flag]() { return remove_page_at_end(page, life, flag); });
}

}  // namespace

}  // namespace detail

// ---- the operations ----------------------------------------------------------------

PanelServer::PanelServer(Options options) : state_(std::make_shared<detail::WebState>()) {
  state_->options = std::move(options);
}

// Its tasks keep the state; without the stop signal a running server would serve on.
PanelServer::~PanelServer() { detail::turn_off(*state_); }

void PanelServer::configure(Options options) {
  std::lock_guard lock(state_->options_mutex);
  state_->options = std::move(options);
}

// Started on a runtime thread, the task runs its first steps inline, and those take the
// server lock: the task starts only once it is released.
void PanelServer::set_enabled(std::shared_ptr<commands::Context> app, bool enabled) {
  auto& s = *state_;
  if (!enabled) {
    detail::turn_off(s);
    return;
  }
  auto flag = std::make_shared<detail::StopFlag>();
  {
    std::lock_guard lock(s.server_mutex);
    if (s.server) return;
    s.server = flag;
    s.settle->locked([&] { s.binding = flag.get(); });
  }
  auto executor = app->app->executor();
  util::async::spawn(executor, "panel server",
                     [panel = state_, app = std::move(app), flag]() { return detail::serve(panel, app, flag); });
}

void PanelServer::push_status(const orchestrator::StateSnapshot& snapshot) {
  auto& s = *state_;
  if (s.events.subscribers() == 0) return;
  std::string data;
  data.reserve(128);
  orchestrator::snapshot_to_json(snapshot, data);
  s.events.send({std::move(data), "status"});
}

void PanelServer::push_log(const logging::LogEntry& entry) {
  auto& s = *state_;
  if (s.events.subscribers() == 0) return;
  s.events.send({logging::to_json(entry), "log"});
}

std::expected<void, std::string> PanelServer::launch_browser_panel(commands::Context& app) {
  auto& s = *state_;
  const std::uint16_t port = s.port.load();
  if (port == 0) return std::unexpected(detail::kTurnedOff);
  const std::string token = detail::random_token();
  const auto options = s.current_options();
  const std::filesystem::path page =
      options.headless
          ? std::filesystem::path()
          : detail::new_sign_in_page_path(options.sign_in_folder.empty() ? platform::single_instance::default_folder()
                                                                         : options.sign_in_folder);
  {
    const auto now = options.now();
    std::vector<std::filesystem::path> expired;
    {
      std::lock_guard lock(s.tokens_mutex);
      expired = detail::prune(s.tokens, now);
      s.tokens.push_back({token, now, page});
    }
    detail::remove_pages(expired);
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const std::string link = fmt::format("{}/api/auth?token={}", base, token);
  // The link is a credential: it goes to the opener and nowhere else, never to a log. The
  // headless opener prints it on the program's own terminal; a desktop opener would put it
  // on a browser's command line, where every account can read it, so it gets the page.
  if (!app.shell) return {};
  if (page.empty()) return app.shell->open(link);
  if (auto written = detail::write_sign_in_page(page, link); !written) return written;
  // The page shares its token's fate, also when the opener fails: it stays until used,
  // expired or voided.
  detail::remove_page_later(s, app, page, options.sign_in_page_life);
  return app.shell->open(page.string());
}

boost::asio::awaitable<void> PanelServer::stop() { return detail::stop_panel(state_); }

std::uint16_t PanelServer::port() const { return state_->port.load(); }

boost::asio::awaitable<bool> PanelServer::settled() { return detail::settle_panel(state_); }

void attach(const std::shared_ptr<PanelServer>& panel, const std::shared_ptr<commands::Context>& context) {
  std::weak_ptr<PanelServer> weak_panel = panel;
  std::weak_ptr<commands::Context> weak_context = context;  // the context holds these hooks
  context->set_browser_enabled = [weak_panel, weak_context](bool on) {
    auto p = weak_panel.lock();
    auto c = weak_context.lock();
    if (p && c) p->set_enabled(c, on);
  };
  context->push_status = [weak_panel](const orchestrator::StateSnapshot& snapshot) {
    if (auto p = weak_panel.lock()) p->push_status(snapshot);
  };
  context->launch_browser_panel = [weak_panel, weak_context]() -> std::expected<void, std::string> {
    auto p = weak_panel.lock();
    auto c = weak_context.lock();
    if (p && c) return p->launch_browser_panel(*c);
    return std::unexpected(detail::kTurnedOff);
  };
}

}  // namespace web
