// Second launches that reach the running copy. One that arrives while the set-up step still
// runs is kept, and the window is shown once the set-up is done, so no launch is lost.
//
//   SecondLaunches launches;            // its arrived() is the single-instance callback
//   ... set-up ...
//   launches.ready(shell, hidden);      // shows the window unless hidden and nobody asked
#pragma once
#include <mutex>

#include "shell/shell.h"

namespace lib {

class SecondLaunches {
 public:
  // For each second launch, on the single-instance listener's thread.
  void arrived();
  // The end of set-up: shows the window when the start is not hidden or a launch came
  // meanwhile; from then on every launch shows it at once. `shell` must outlive the
  // single-instance listener.
  void ready(shell::Shell& shell, bool hidden);

 private:
  std::mutex mutex_;  // guards the two below; released before the shell is called
  shell::Shell* shell_ = nullptr;
  bool pending_ = false;
};

}  // namespace lib
