// Test support: looking into the page of the desktop shell's window from a test thread.
#pragma once
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/gtk/gtk_shell.h"
#include "support/eventually.h"

namespace testsupport {

// Runs `body` in the page and gives its result as a JSON value, or a text saying what
// went wrong ("no answer from the page", "page error: ...").
inline nlohmann::json in_page(shell::gtk::GtkShell& shell, const std::string& body) {
  auto result = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = result->get_future();
  shell.evaluate(body, [result](std::expected<std::string, std::string> r) { result->set_value(std::move(r)); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer from the page";
  auto r = future.get();
  if (!r) return "page error: " + r.error();
  return nlohmann::json::parse(*r);
}

// Page code that calls `name` through the bridge and returns its value, or {rejected: text}.
inline std::string bridge_call(const std::string& name, const std::string& args = "{}") {
  return "try { return await __TQ_BRIDGE__.invoke(" + nlohmann::json(name).dump() + ", " + args +
         "); } catch (e) { return {rejected: e}; }";
}

// Asks the page `body` until the answer is `wanted` or `limit` has passed; the last answer.
inline nlohmann::json wait_in_page(shell::gtk::GtkShell& shell, const std::string& body, const nlohmann::json& wanted,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  nlohmann::json got;
  eventually(
      [&] {
        got = in_page(shell, body);
        return got == wanted;
      },
      limit);
  return got;
}

// Runs the shell's event loop on this thread while `checks` runs on another, then ends the
// loop (also after a failed assertion); the loop's exit code.
inline int run_window_checks(shell::gtk::GtkShell& shell, const std::function<void()>& checks) {
  std::thread checking([&] {
    checks();
    shell.request_exit(0);
  });
  const int code = shell.run();
  checking.join();
  return code;
}

}  // namespace testsupport
