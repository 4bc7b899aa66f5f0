/*
 * Shows the window for a second launch, or keeps the launch pending until ready() stores the
 * shell; one mutex decides which of the two happens.
 */
#include "lib/second_launch.h"

namespace lib {

void SecondLaunches::arrived() {
  shell::Shell* shell = nullptr;
  {
    std::lock_guard lock(mutex_);
    shell = shell_;
    if (!shell) pending_ = true;
  }
  if (shell) shell->show_main_window();
}

void SecondLaunches::ready(shell::Shell& shell, bool hidden) {
  bool show = !hidden;
  {
    std::lock_guard lock(mutex_);
    shell_ = &shell;
    show = show || pending_;
    pending_ = false;
  }
  if (show) shell.show_main_window();
}

}  // namespace lib
