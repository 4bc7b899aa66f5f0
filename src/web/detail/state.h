// One panel's record and its two channels; internal to src/web.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <sys/types.h>

#include <boost/beast/http.hpp>

#include "shell/shell.h"
#include "util/async/broadcast.h"
#include "util/async/stop_flag.h"
#include "util/async/wait_list.h"
#include "web/web.h"

namespace web::detail {

namespace asio = boost::asio;

struct PanelEvent {
  std::string data;   // one JSON document
  const char* event;  // "status" or "log"
};

// The panel's events go to every open event stream; a stream far behind is told once.
using Broadcast = util::async::Broadcast<PanelEvent>;
using util::async::Closed;
using util::async::Lagged;
using Received = Broadcast::Received;
using Delivery = Broadcast::Delivery;

// The panel's stop signal: false until the panel is turned off, then true.
using util::async::StopFlag;
using util::async::stopped;

struct PendingToken {
  std::string token;
  std::chrono::steady_clock::time_point issued;
  std::filesystem::path page;  // the sign-in page that holds its link; empty: none (headless)
};

struct WebState {
  Broadcast events{512};
  // Held only to read or change the slot, `port` and the two stores; never across a task
  // start, a wake-up or a log line.
  std::mutex server_mutex;
  std::shared_ptr<StopFlag> server;  // present while the panel is on
  std::mutex tokens_mutex;
  std::vector<PendingToken> tokens;
  std::mutex sessions_mutex;
  // Scanned whole with a constant-time comparison, so a guess learns nothing from timing.
  std::vector<std::string> sessions;
  std::atomic<std::uint16_t> port{0};

  // Whether the current server has finished binding (published or given up).
  std::shared_ptr<util::async::detail::WaitList> settle = std::make_shared<util::async::detail::WaitList>();
  const StopFlag* binding = nullptr;  // the flag of the server still binding; under settle's lock
  int listeners = 0;                  // servers holding a listener open; under settle's lock

  // The accounts whose connections were refused, each logged once; bounded, as another
  // account chooses how often it knocks.
  std::mutex refused_mutex;
  std::set<std::optional<uid_t>> refused;
  // True the first time `owner` is refused (and while fewer than 64 are recorded).
  bool note_refused(std::optional<uid_t> owner) {
    std::lock_guard lock(refused_mutex);
    if (refused.size() >= 64) return false;
    return refused.insert(owner).second;
  }

  std::mutex options_mutex;
  Options options;
  Options current_options() {
    std::lock_guard lock(options_mutex);
    return options;
  }
};

// The server task; started by set_enabled. It and every connection it accepts hold the
// panel's state, which lives as long as the last of them.
asio::awaitable<void> serve(std::shared_ptr<WebState> panel, std::shared_ptr<commands::Context> app,
                            std::shared_ptr<StopFlag> flag);

// Sign-in pieces shared by the routes.
std::string random_token();
bool equal_secret(std::string_view a, std::string_view b);
bool token_alive(std::chrono::steady_clock::time_point issued, std::chrono::steady_clock::time_point now);
template <class Headers>
bool has_session(WebState& panel, const Headers& headers);
bool cookie_has_session(std::string_view value, const std::vector<std::string>& sessions);
bool header_value_ok(std::string_view value);  // TAB or 32..126 only

template <class Headers>
bool has_session(WebState& s, const Headers& headers) {
  std::lock_guard lock(s.sessions_mutex);
  for (const auto& field : headers) {
    if (field.name() != boost::beast::http::field::cookie) continue;
    const std::string_view value(field.value().data(), field.value().size());
    if (!header_value_ok(value)) continue;
    if (cookie_has_session(value, s.sessions)) return true;
  }
  return false;
}

// The answer of GET /api/auth for a query string and the request's headers.
struct AuthAnswer {
  int status;
  std::string content_type;  // empty: none
  std::string location;      // empty: none
  std::string set_cookie;    // empty: none
  std::string body;
};
AuthAnswer auth(WebState& panel, std::string_view query, bool has_session_now);

// The sign-in page: an HTML file that forwards the browser to `link` at once. Written 0600
// at `page` (a fresh name in the sign-in folder); its folder is made 0700 when missing and
// refused when another account owns it or others may enter it.
std::string sign_in_page(std::string_view link);
std::filesystem::path new_sign_in_page_path(const std::filesystem::path& folder);
std::expected<void, std::string> write_sign_in_page(const std::filesystem::path& page, std::string_view link);
void remove_sign_in_page(const std::filesystem::path& page);  // empty or gone: nothing

// The expired-link page, and its wording for a run without a display.
extern const char* const kExpiredPage;
extern const char* const kExpiredPageHeadless;

}  // namespace web::detail
