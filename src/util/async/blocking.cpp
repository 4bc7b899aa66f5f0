#include "util/async/blocking.h"

#include "util/thread_name.h"

namespace util::async {

boost::asio::thread_pool& blocking_pool() {
  // Four threads: a Jellyfin extraction and an update install may each hold one for
  // minutes, and the autostart file must not wait behind them.
  static boost::asio::thread_pool pool = [] {
    util::ThreadNameScope named;
    return boost::asio::thread_pool(4);
  }();
  return pool;
}

}  // namespace util::async
