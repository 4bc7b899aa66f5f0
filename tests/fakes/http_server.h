// A small real HTTP/1.1 server on loopback for tests: one thread per connection, the
// test's handler writes the answer itself (whole replies, raw bytes, pauses, silence).
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>

namespace fakes {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Takes connections on a port the system picks and gives each its own thread, which reads requests
// one after another, counts them and passes each to the test's handler. Handlers run on those
// connection threads, so two can run at once and must lock what they share. Sockets and threads
// are kept until the destructor, which shuts the sockets down to end blocked reads and then joins;
// a handler that waits on something else holds it up.
class HttpServer {
 public:
  // The callbacks refer to the stream and locals of exchange_loop, so they may be used only while
  // the handler runs.
  struct Exchange {
    bhttp::request<bhttp::string_body> request;
    std::function<void(std::string_view)> write_raw;  // bytes straight onto the connection
    std::function<bool()> client_gone;                // the peer closed its side
    std::function<void()> hang_up;                    // closes the connection at once

    // Adds Content-Length itself, so `headers` must not carry one: reply(404, "not found") sends
    // "HTTP/1.1 404 X", then "Content-Length: 9" and the body.
    void reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
      std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
      for (auto& [n, v] : headers) head += n + ": " + v + "\r\n";
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      write_raw(head + body);
    }
  };
  using Handler = std::function<void(Exchange&)>;

  // Plain HTTP, or HTTPS when cert and key files are given.
  explicit HttpServer(Handler handler, std::string cert_file = {}, std::string key_file = {},
                      std::string address = "127.0.0.1")
      : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address(address), 0)) {
    if (!cert_file.empty()) {
      tls_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(cert_file);
      tls_->use_private_key_file(key_file, boost::asio::ssl::context::pem);
    }
    // Started last, because connection threads read tls_ without a lock.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~HttpServer() {
    stopping_ = true;
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    {
      std::lock_guard lock(mutex_);
      for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    // Joined before the walk over threads_, which takes no lock and needs the list to have stopped
    // growing.
    accept_thread_.join();
    acceptor_.close(ec);
    for (auto& t : threads_) t.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  int requests() const { return requests_; }

 private:
  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mutex_);
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket] { serve(socket); });
    }
  }

  template <class Stream>
  void exchange_loop(Stream& stream, tcp::socket& raw) {
    // Outlives each request: bytes read past the end of one request are the start of the next.
    beast::flat_buffer buffer;
    for (;;) {
      Exchange ex;
      boost::system::error_code ec;
      bhttp::read(stream, buffer, ex.request, ec);
      if (ec) return;
      ++requests_;
      ex.write_raw = [&](std::string_view bytes) {
        boost::system::error_code wec;
        boost::asio::write(stream, boost::asio::buffer(bytes.data(), bytes.size()), wec);
      };
      // Peeks one byte without blocking: would_block means the peer is still there, end of stream
      // or another error means it is gone. Unread data counts as still there. Peeking on the raw
      // socket leaves the TLS stream's bytes in place.
      ex.client_gone = [&raw] {
        char c;
        boost::system::error_code pec;
        raw.non_blocking(true);
        auto n = raw.receive(boost::asio::buffer(&c, 1), tcp::socket::message_peek, pec);
        raw.non_blocking(false);
        return (!pec && n == 0) || (pec && pec != boost::asio::error::would_block);
      };
      bool hung_up = false;
      ex.hang_up = [&raw, &hung_up] {
        boost::system::error_code sec;
        raw.shutdown(tcp::socket::shutdown_both, sec);
        hung_up = true;
      };
      handler_(ex);
      if (hung_up || !ex.request.keep_alive()) return;
    }
  }

  void serve(std::shared_ptr<tcp::socket> socket) {
    if (!tls_) {
      exchange_loop(*socket, *socket);
      return;
    }
    // Only borrows the socket, so hang_up, client_gone and the destructor act on the same
    // connection beneath TLS.
    boost::asio::ssl::stream<tcp::socket&> stream(*socket, *tls_);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    // A failed handshake ends the connection without adding to requests().
    if (ec) return;
    exchange_loop(stream, *socket);
  }

  Handler handler_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> requests_ = 0;
  // Guards sockets_ and threads_ between the accept loop and the destructor.
  std::mutex mutex_;
  std::list<std::shared_ptr<tcp::socket>> sockets_;
  std::list<std::thread> threads_;
  std::thread accept_thread_;
};

// Runs a coroutine to its end on a fresh io_context with `threads` workers; returns its value.
template <class T, class F>
T run_on_context(F make, int threads = 2) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  // If the coroutine throws, `value` is only a default-made T, so T needs a default constructor
  // and result stays empty.
  boost::asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    io.stop();  // idle keep-alive connections stay watched; the test is over
  });
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread also runs the context: threads = 2 starts one worker.
  for (int i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace fakes
