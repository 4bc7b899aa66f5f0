// Internal to the http module: the shared curl multi engine and one transfer.
#pragma once
#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio.hpp>

#include "net/http/http.h"

namespace net::http::detail {

// One request on the wire. Touched only on the engine's strand once it has been added.
struct Transfer {
  using Handler = std::move_only_function<void(boost::system::error_code, Result<Response>)>;

  Transfer();
  ~Transfer();
  // Copying is deleted because the struct holds a raw curl handle and header list; a copy would
  // share both pointers with the original.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::string safe_url;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Response response;
  ChunkHandler on_chunk;                   // empty: collect the body
  std::optional<std::size_t> reply_limit;  // of the collected body
  bool follows_redirects = false;
  bool head_complete = false;
  bool stopped_by_receiver = false;
  bool over_limit = false;

  // Move-only, so a completion handler that cannot be copied can be stored here.
  Handler handler;
  bool finished = false;

  void finish(CURLcode code);
  void finish_cancelled();
  void fail_invalid(std::string message);

  // Static because libcurl takes plain C function pointers; the Transfer comes back through
  // `self`. libcurl fails the transfer when a write or header callback returns a count other than
  // size * count.
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);

 private:
  void complete(boost::system::error_code ec, Result<Response> result);
};

// An asio service, so the execution context owns the single instance and destroys it with itself.
class Engine : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Engine(asio::execution_context& ctx);
  ~Engine() override;

  static bool global_init();
  // The engine of the executor's context, started on first use.
  static Engine& of(const asio::any_io_executor& ex);

  void add(std::shared_ptr<Transfer> transfer);
  // Takes a weak_ptr so that a pending cancel does not keep a finished transfer alive.
  void cancel(std::weak_ptr<Transfer> transfer);
  const asio::strand<asio::any_io_executor>& strand() const { return *strand_; }

 private:
  struct Socket {
    // The descriptor is built on the strand, which makes the strand its default executor for
    // completions.
    explicit Socket(const asio::strand<asio::any_io_executor>& s) : descriptor(s) {}
    asio::posix::stream_descriptor descriptor;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  void shutdown() override;
  void start(const asio::any_io_executor& ex);
  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& socket);
  void action(curl_socket_t fd, int event);
  void check_done();
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);

  std::mutex start_mutex_;
  // Optional because the constructor gets only the context, while the executor arrives with
  // start(). strand() dereferences it unchecked, so it must be filled before the first call.
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::unique_ptr<asio::steady_timer> timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  // Keyed by the easy handle, which is how libcurl names a finished transfer in its messages.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

}  // namespace net::http::detail
