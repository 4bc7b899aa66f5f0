// The running program: the runtime, the shell, the shared App, and the one orderly way out.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lib/runtime.h"
#include "orchestrator/app.h"
#include "platform/shell/shell.h"

namespace lib {

class Program {
 public:
  Program(Runtime& runtime, platform::shell::Shell& shell) : runtime_(runtime), shell_(shell) {}

  // The run-event rule for an exit request with a code: allowed once the services are
  // stopped; before that it is refused and turned into the orderly quit.
  bool allow_exit(int code);

  // Once only: hides the window, stops the services, then asks the shell to end.
  void request_quit();
  // Makes the exit that follows a restart (an installed update).
  void set_restart() { restart_ = true; }
  bool restart_requested() const { return restart_; }

  void set_app(std::shared_ptr<orchestrator::App> app) { app_ = std::move(app); }
  const std::shared_ptr<orchestrator::App>& app() const { return app_; }
  platform::shell::Shell& shell() { return shell_; }
  Runtime& runtime() { return runtime_; }

  static constexpr int kRestartCode = 2147483647;

 private:
  Runtime& runtime_;
  platform::shell::Shell& shell_;
  std::shared_ptr<orchestrator::App> app_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> services_stopped_{false};
  std::atomic<bool> restart_{false};
};

}  // namespace lib
