// The one asynchronous runtime of the process: an io_context run by one worker thread per
// logical processor, each named "tavrelune". Blocking work goes to util::async::run_blocking.
#pragma once
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace lib {

class Runtime {
 public:
  explicit Runtime(unsigned workers = std::thread::hardware_concurrency());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& io() { return io_; }

  // Stops the workers and waits for them: a handler that never returns holds it. Then
  // closes the runtime to answers from other threads (util::async::close_answers): it
  // waits for the posts handing an answer back at that moment, never for the work behind
  // them. Work still running on the blocking pool or a library's thread runs on; its
  // answer goes nowhere, and the coroutine that waited unwinds with the runtime.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace lib
