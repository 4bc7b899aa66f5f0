#include "lib/runtime.h"

#include <pthread.h>

namespace lib {
namespace {
constexpr unsigned kBlockingThreads = 4;
void name_this_thread() { pthread_setname_np(pthread_self(), "tavrelune"); }
}  // namespace

Runtime::Runtime(unsigned workers) : work_(io_.get_executor()), blocking_(kBlockingThreads) {
  for (unsigned i = 0; i < kBlockingThreads; ++i) boost::asio::post(blocking_, name_this_thread);
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i)
    threads_.emplace_back([this] {
      name_this_thread();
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
  blocking_.stop();
  blocking_.join();
}

}  // namespace lib
