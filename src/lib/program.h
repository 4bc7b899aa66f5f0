// The running program: the runtime, the shell, the shared App, and the one orderly way out.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime.h"
#include "orchestrator/app.h"
#include "shell/shell.h"
#include "web/web.h"

namespace lib {

// How long the way out may take, from the quit request to the end of the process, and
// what happens past that. The services have their own 25 s (orchestrator::ShutdownTiming);
// the rest is the event loop's end and the threads' join.
struct QuitLimits {
  std::chrono::milliseconds whole = orchestrator::ShutdownTiming{}.whole + std::chrono::seconds(2);
  // Ends the process once the limit has passed and the log line is written.
  std::function<void()> exit_now;  // empty: _exit(0)
};

class Program {
 public:
  Program(Runtime& runtime, shell::Shell& shell, QuitLimits limits = {})
      : runtime_(runtime), shell_(shell), limits_(std::move(limits)) {}
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The run-event rule for an exit request with a code: allowed once the services are
  // stopped; before that it is refused and turned into the orderly quit.
  bool allow_exit(int code);

  // Once only: hides the window, stops the services, then asks the shell to end. Whatever
  // hangs on the way, the process ends within the limit.
  void request_quit();
  // Makes the exit that follows a restart (an installed update).
  void set_restart() { restart_ = true; }
  bool restart_requested() const { return restart_; }

  // The steps after the event loop, for the limit's log line: the loop has ended; the
  // runtime's threads are joined and nothing is left to wait for.
  void loop_ended() { loop_ended_ = true; }
  void finished();

  void set_app(std::shared_ptr<orchestrator::App> app) { app_ = std::move(app); }
  const std::shared_ptr<orchestrator::App>& app() const { return app_; }
  // The browser panel, kept until the way out has stopped it; set before quit can be asked.
  void set_panel(std::shared_ptr<web::PanelServer> panel) { panel_ = std::move(panel); }
  const std::shared_ptr<web::PanelServer>& panel() const { return panel_; }
  shell::Shell& shell() { return shell_; }
  Runtime& runtime() { return runtime_; }

  static constexpr int kRestartCode = 2147483647;

 private:
  void watch_the_way_out();
  std::string not_stopped() const;

  Runtime& runtime_;
  shell::Shell& shell_;
  QuitLimits limits_;
  std::shared_ptr<orchestrator::App> app_;
  std::shared_ptr<web::PanelServer> panel_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> services_stopped_{false};
  std::atomic<bool> restart_{false};
  std::atomic<bool> loop_ended_{false};
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool finished_ = false;
  std::thread watchdog_;
};

}  // namespace lib
