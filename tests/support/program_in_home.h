// Test support: the real program run headless in a private home, with the browser panel's
// sign-in link it prints read back, so a test can reach the panel over loopback.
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

class ProgramInHome {
 public:
  // Writes `settings` into a fresh home; nothing runs yet. Socket paths are short, so the home is too.
  explicit ProgramInHome(const config::Settings& settings, std::string log_filter = "info") : log_filter_(std::move(log_filter)) {
    static int runs = 0;
    home_ = std::filesystem::temp_directory_path() / ("tq-prog-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "run");
    ::chmod((home_ / "run").c_str(), 0700);
    config::write_settings(settings, home_ / "config" / "settings.json");
  }
  ~ProgramInHome() {
    if (child_) {
      child_->signal(SIGTERM);
      child_->wait_exit();
    }
    std::filesystem::remove_all(home_);
  }

  // Starts it (`in_child` runs in the child before exec) and waits for the panel's link.
  bool start(std::function<void()> in_child = {}) {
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

  // Trades the link for a session; the Cookie header line, empty when that failed.
  std::string sign_in() {
    auto r = send_request(panel_port_, "GET", "/api/auth?token=" + token_, {host()});
    const auto cookie = r.header("Set-Cookie");
    return r.status == 303 ? "Cookie: " + cookie.substr(0, cookie.find(';')) : "";
  }
  Reply invoke(const std::string& command, const std::string& body, const std::string& cookie) {
    return send_request(panel_port_, "POST", "/api/invoke/" + command, {host(), cookie, "x-qorv: 1"}, body);
  }

 private:
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(panel_port_); }
  std::filesystem::path home_;
  std::string log_filter_;
  std::unique_ptr<Child> child_;
  std::uint16_t panel_port_ = 0;
  std::string token_;
};

}  // namespace testsupport
