// Handing work to the GTK main loop from any thread, and timers on it.
#pragma once
#include <chrono>
#include <functional>

namespace shell::gtk {

// Queues `fn` on the GTK main loop, also when called from it: callers may be in the
// middle of GTK work (a log line written inside a signal handler).
void post_main(std::function<void()> fn);

// A one-shot timer on the main loop, for the main thread only. Starting it again replaces
// what was pending; stopping it, or its end, drops the pending call.
class MainLoopTimer {
 public:
  MainLoopTimer() = default;
  MainLoopTimer(const MainLoopTimer&) = delete;
  MainLoopTimer& operator=(const MainLoopTimer&) = delete;
  ~MainLoopTimer() { stop(); }

  void start(std::chrono::milliseconds after, std::function<void()> done);
  void stop();

 private:
  unsigned source_ = 0;
  std::function<void()> done_;
};

}  // namespace shell::gtk
