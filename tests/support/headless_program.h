// Test support: the real program started headless in a private home (its own
// TAVRELUNEQUENVALE_HOME and XDG_RUNTIME_DIR, no display, no session bus), the browser
// panel's port and token read from the sign-in link it prints, and a signed-in session.
//
//   HeadlessProgram program(settings);         // a fresh short home with these settings
//   ASSERT_TRUE(program.start()) << program.child().output();
//   ASSERT_TRUE(program.sign_in());
//   auto state = program.invoke("get_state", "{}");
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "config/settings.h"
#include "support/child.h"
#include "support/http_wire.h"

namespace testsupport {

class HeadlessProgram {
 public:
  // A fresh home of its own with `settings` written in it, removed at the end. Socket paths
  // are short, so the home is too.
  explicit HeadlessProgram(const config::Settings& settings, std::optional<std::string> log_filter = "info")
      : log_filter_(std::move(log_filter)), own_home_(true) {
    static int runs = 0;
    home_ = std::filesystem::temp_directory_path() /
            ("tq-prog-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "config");
    settings_written_ = config::write_settings(settings, home_ / "config" / "settings.json").has_value();
  }
  // In `home`, which the caller keeps: what a first start makes there is the test's to see.
  HeadlessProgram(std::filesystem::path home, std::optional<std::string> log_filter)
      : home_(std::move(home)), log_filter_(std::move(log_filter)) {}
  ~HeadlessProgram() {
    if (child_ && !stopped_) stop();
    if (own_home_) std::filesystem::remove_all(home_);
  }
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;

  // Starts it (`in_child` runs in the child before exec) and waits for the panel's link.
  bool start(std::function<void()> in_child = {}) {
    if (!settings_written_) return false;
    std::filesystem::create_directories(home_ / "run");
    ::chmod((home_ / "run").c_str(), 0700);
    const std::map<std::string, std::optional<std::string>> env = {
        {"TAVRELUNEQUENVALE_HOME", home_.string()},
        {"XDG_RUNTIME_DIR", (home_ / "run").string()},  // single instance: a lock of our own
        {"TAVRELUNEQUENVALE_LOG", log_filter_},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus"},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"TAVRELUNEQUENVALE_DUCKDNS_TOKEN", std::nullopt},
        // Freed memory goes back at once, so the figures read from /proc are the program's own.
        {"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=1"}};
    child_ = std::make_unique<Child>(std::vector<std::string>{program_path().string()}, env, std::move(in_child));
    static const std::regex link(R"(Open in a browser: http://127\.0\.0\.1:(\d+)/api/auth\?token=([0-9a-f]{64})\n)");
    auto found = child_->wait_for_match(link);
    if (!found) return false;
    std::smatch m;
    std::regex_search(*found, m, link);
    panel_port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    token_ = m[2].str();
    return true;
  }

  Child& child() { return *child_; }
  std::uint16_t panel_port() const { return panel_port_; }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(panel_port_); }

  Reply get(const std::string& target) { return send_request(panel_port_, "GET", target, {host()}); }

  // Trades the printed link for a session, kept for invoke(); false when that failed.
  bool sign_in() {
    auto r = get("/api/auth?token=" + token_);
    const auto cookie = r.header("Set-Cookie");
    if (r.status != 303 || cookie.empty()) return false;
    cookie_ = "Cookie: " + cookie.substr(0, cookie.find(';'));
    return true;
  }
  Reply invoke(const std::string& command, const std::string& body) {
    return send_request(panel_port_, "POST", "/api/invoke/" + command, {host(), cookie_, "x-qorv: 1"}, body);
  }

  // The orderly quit; the exit status.
  int stop() {
    stopped_ = true;
    child_->signal(SIGTERM);
    return child_->wait_exit();
  }

 private:
  std::filesystem::path home_;
  std::optional<std::string> log_filter_;
  bool own_home_ = false;
  bool settings_written_ = true;
  bool stopped_ = false;
  std::unique_ptr<Child> child_;
  std::uint16_t panel_port_ = 0;
  std::string token_;
  std::string cookie_;
};

}  // namespace testsupport
