/*
 * Carries out the orderly quit while a separate watchdog thread limits its time. request_quit
 * starts both; the coroutine stops the app, then the panel, and asks the shell to exit. finished()
 * releases the watchdog, which otherwise logs the stage that is stuck and ends the process.
 */
#include "lib/program.h"

#include <unistd.h>

#include "log/log.h"
#include "util/async/task.h"
#include "util/thread_name.h"
#include "web/web.h"

namespace lib {

Program::~Program() {
  // The watchdog must be woken before the join, or the join would last until the time limit ends
  // the process.
  finished();
  if (watchdog_.joinable()) watchdog_.join();
}

bool Program::allow_exit(int) {
  if (services_stopped_) return true;
  request_quit();
  return false;
}

void Program::request_quit() {
  if (quit_.exchange(true)) return;
  // A plain thread: it must keep counting when every runtime thread is stuck.
  watchdog_ = std::thread([this] { watch_the_way_out(); });
  util::async::spawn(runtime_.executor(), "quit", [this]() -> boost::asio::awaitable<void> {
    shell_.hide_main_window();
    if (app_) co_await app_->shutdown();
    if (panel_) co_await panel_->stop();
    // Set before request_exit, because allow_exit refuses an exit request while this is false.
    services_stopped_ = true;
    shell_.request_exit(restart_ ? kRestartCode : 0);
  });
}

void Program::finished() {
  {
    std::lock_guard lock(watch_mutex_);
    finished_ = true;
  }
  watch_wake_.notify_all();
}

std::string Program::not_stopped() const {
  if (!services_stopped_) {
    const std::string parts = app_ ? app_->unstopped() : std::string();
    return parts.empty() ? "services" : parts;
  }
  if (!loop_ended_) return "event loop";
  return "runtime threads";
}

void Program::watch_the_way_out() {
  util::name_this_thread();
  std::unique_lock lock(watch_mutex_);
  if (watch_wake_.wait_for(lock, limits_.whole, [this] { return finished_; })) return;
  lock.unlock();
  logging::error("tavrelunequenvale_lib", "quit passed its time limit; exiting anyway",
                 {{"not_stopped", not_stopped()}});
  if (limits_.exit_now)
    limits_.exit_now();
  else
    ::_exit(0);
}

}  // namespace lib
