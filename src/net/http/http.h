// The program's one HTTP client: libcurl driven by the asio loop.
//
//   auto client = net::http::Client::create(executor, {.timeout = 5s, .no_proxy = true});
//   auto reply = co_await client->get("http://192.168.1.1:5000/rootDesc.xml");
//   if (!reply) return std::unexpected(reply.error().text());
//   if (reply->status == 200) use(reply->body);
//
// Every request of every client on one io_context shares one curl multi handle. A request
// is a coroutine; cancelling the co_await (for example the losing side of `||`) takes the
// transfer off the wire and throws operation_aborted, like every other wait.
//
// g++ 12 mishandles braced temporaries inside a co_await expression (it copies them
// bitwise); build a named Request first and move it in:
//   http::Request request{http::Method::post, url, headers, body};
//   auto reply = co_await client.send(std::move(request));
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

namespace net::http {

namespace asio = boost::asio;

// Header fields in the order they were given or received; lookups ignore letter case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first field of that name, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

enum class Method { get, post, head, put, del };

struct Request {
  Method method = Method::get;
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty (or always for POST and PUT)
};

struct Response {
  int status = 0;
  Headers headers;   // the final response's fields (no interim 1xx, no redirect hops)
  std::string body;  // empty for HEAD and for the streaming form
  std::string url;   // the URL that answered (differs from the request after redirects)
};

struct Error {
  enum class Kind {
    connect,    // no connection (refused, unreachable, name not resolved, TLS handshake)
    timeout,    // a time limit passed
    transfer,   // the exchange broke off after it had begun
    aborted,    // the body handler asked to stop
    too_large,  // the body passed Options::reply_limit
    invalid,    // the request itself could not be made (bad URL, bad option)
  };
  Kind kind = Kind::transfer;
  std::string message;         // the client's own text, without any URL
  std::string url;             // the request URL with its query, fragment and credentials removed
  bool head_received = false;  // the status line and headers had arrived when it failed:
                               // what broke off was the body
  int status = 0;              // with head_received, the status of that head

  // "<message> for url (<url>)", or the message alone when no URL is known.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

struct Options {
  std::optional<std::chrono::milliseconds> timeout;          // whole request, first byte to last
  std::optional<std::chrono::milliseconds> connect_timeout;  // up to the connection being made
  bool no_proxy = false;                                     // ignore every proxy setting of the environment
  bool follow_redirects = false;                             // at most 10 hops when on
  bool verify_tls = true;                                    // against the system roots (plus ca_file)
  std::optional<std::filesystem::path> ca_file;              // extra trusted roots, PEM
  // The largest body `send` keeps. A longer reply stops being read at once and fails with
  // "the reply is larger than N bytes" (Error::Kind::too_large). The streaming form keeps
  // its own count.
  std::optional<std::size_t> reply_limit;
};

// Called for each piece of the body as it arrives, with the response head (status and
// headers; its body stays empty). Return false to stop the transfer: the request then
// fails with Error::Kind::aborted. Runs on the client's internal strand: keep it short
// and never block in it.
using ChunkHandler = std::function<bool(const Response& head, std::string_view chunk)>;

namespace detail {
class Engine;
}

class Client {
 public:
  // Fails when curl cannot start or the CA file cannot be read.
  [[nodiscard]] static std::expected<Client, std::string> create(asio::any_io_executor ex, Options options = {});

  asio::awaitable<Result<Response>> send(Request request);
  // The streaming form: the body goes to `on_chunk` instead of Response::body.
  asio::awaitable<Result<Response>> download(Request request, ChunkHandler on_chunk);

  asio::awaitable<Result<Response>> get(std::string url, Headers headers = {}) {
    return send({Method::get, std::move(url), std::move(headers), {}});
  }
  asio::awaitable<Result<Response>> post(std::string url, std::string body, Headers headers = {}) {
    return send({Method::post, std::move(url), std::move(headers), std::move(body)});
  }

  const Options& options() const { return *options_; }

 private:
  Client(detail::Engine& engine, std::shared_ptr<const Options> options)
      : engine_(&engine), options_(std::move(options)) {}
  detail::Engine* engine_;
  std::shared_ptr<const Options> options_;
};

// The URL as it may appear in error texts and logs: no query, fragment or credentials.
std::string redact_url(std::string_view url);

// "404 Not Found"; an unregistered code reads "599 <unknown status code>".
std::string status_text(int status);

}  // namespace net::http
