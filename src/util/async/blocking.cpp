#include "util/async/blocking.h"

#include "util/thread_name.h"

namespace util::async {

boost::asio::thread_pool& blocking_pool() {
  // Two threads: an update install may hold one for minutes, and the autostart file must
  // not wait behind it.
  static boost::asio::thread_pool pool = [] {
    util::ThreadNameScope named;
    return boost::asio::thread_pool(2);
  }();
  return pool;
}

}  // namespace util::async
