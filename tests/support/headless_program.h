// Test support: the real program started headless in a private home (its own
// TAVRELUNEQUENVALE_HOME and XDG_RUNTIME_DIR, no display, no session bus), the browser
// panel's port and token read from the sign-in link it prints, and a signed-in session.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "support/child.h"
#include "support/http_wire.h"

namespace testsupport {

class HeadlessProgram {
 public:
  // `home` gets a private run/ folder; `in_child` runs in the child before the program.
  HeadlessProgram(const std::filesystem::path& home, std::optional<std::string> log_filter,
                  std::function<void()> in_child = {}) {
    std::filesystem::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    child_ = std::make_unique<Child>(std::vector<std::string>{program_path().string()},
                                     std::map<std::string, std::optional<std::string>>{
                                         {"TAVRELUNEQUENVALE_HOME", home.string()},
                                         {"XDG_RUNTIME_DIR", (home / "run").string()},
                                         {"TAVRELUNEQUENVALE_LOG", log_filter},
                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus"},
                                         {"DISPLAY", ""},
                                         {"WAYLAND_DISPLAY", ""},
                                         {"TAVRELUNEQUENVALE_DUCKDNS_TOKEN", std::nullopt}},
                                     std::move(in_child));
    const std::regex link(R"(Open in a browser: http://127\.0\.0\.1:(\d+)/api/auth\?token=([0-9a-f]{64})\n)");
    std::smatch m;
    if (!child_->wait_for([&](const std::string& out) { return std::regex_search(out, m, link); })) return;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    token_ = m[2].str();
  }

  bool started() const { return port_ != 0; }
  Child& child() { return *child_; }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_); }

  Reply get(const std::string& target) { return send_request(port_, "GET", target, {host()}); }

  // Trades the printed link for a session; false when that failed.
  bool sign_in() {
    auto r = get("/api/auth?token=" + token_);
    const auto cookie = r.header("Set-Cookie");
    if (r.status != 303 || cookie.empty()) return false;
    cookie_ = "Cookie: " + cookie.substr(0, cookie.find(';'));
    return true;
  }
  Reply invoke(const std::string& command, const std::string& body) {
    return send_request(port_, "POST", "/api/invoke/" + command, {host(), cookie_, "x-qorv: 1"}, body);
  }

  int stop() {
    child_->signal(SIGTERM);
    return child_->wait_exit();
  }

 private:
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string cookie_;
};

}  // namespace testsupport
