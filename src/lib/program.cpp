#include "lib/program.h"

#include "util/async/task.h"

namespace lib {

bool Program::allow_exit(int) {
  if (services_stopped_) return true;
  request_quit();
  return false;
}

void Program::request_quit() {
  if (quit_.exchange(true)) return;
  util::async::spawn(runtime_.executor(), [this]() -> boost::asio::awaitable<void> {
    shell_.hide_main_window();
    if (app_) co_await app_->shutdown();
    services_stopped_ = true;
    shell_.request_exit(restart_ ? kRestartCode : 0);
  });
}

}  // namespace lib
