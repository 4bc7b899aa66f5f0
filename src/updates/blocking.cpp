/*
 * Creates one shared pool of two threads on the first call, then returns it.
 */
#include "updates/blocking.h"

#include "util/thread_name.h"

namespace updates {

namespace asio = boost::asio;

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool = [] {
    util::ThreadNameScope named;
    return asio::thread_pool(2);
  }();
  return pool;
}

}  // namespace updates
