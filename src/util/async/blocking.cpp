#include "util/async/blocking.h"

#include "util/thread_name.h"

namespace util::async {

boost::asio::thread_pool& blocking_pool() {
  // Three threads: an update install and a Jellyfin install may each hold one for minutes,
  // and the autostart file must not wait behind them.
  static boost::asio::thread_pool pool = [] {
    util::ThreadNameScope named;
    return boost::asio::thread_pool(3);
  }();
  return pool;
}

}  // namespace util::async
