/*
 * Runs one io_context on several worker threads, kept alive while idle by the work guard until
 * stop() joins them.
 */
#include "lib/runtime.h"

#include "util/async/answer.h"
#include "util/thread_name.h"

namespace lib {

Runtime::Runtime(unsigned workers) : work_(io_.get_executor()) {
  // hardware_concurrency() may return 0.
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i)
    threads_.emplace_back([this] {
      util::name_this_thread();
      io_.run();
    });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  util::async::close_answers(io_);
}

}  // namespace lib
