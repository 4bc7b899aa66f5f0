// Handing work to the GTK main loop from any thread.
#pragma once
#include <functional>

namespace shell::gtk {

// Queues `fn` on the GTK main loop, also when called from it: callers may be in the
// middle of GTK work (a log line written inside a signal handler).
void post_main(std::function<void()> fn);

}  // namespace shell::gtk
