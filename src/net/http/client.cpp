/*
 * Turns a request into a configured libcurl easy handle, runs it on the engine of the caller's
 * context and returns the outcome through an asio awaitable. prepare() gathers in one Transfer the
 * data that curl will point at, async_perform() ties it to the caller's handler and cancellation
 * slot, and the engine drives it on its strand. Meanwhile curl feeds the header and body
 * callbacks. finish(), finish_cancelled() and fail_invalid() all end in complete(), which answers
 * at most once. An HTTP status such as 404 is a response here, not an error.
 */
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/url.hpp>

#include "net/http/engine.h"
#include "net/http/http.h"
#include "util/read_file.h"
#include "util/text.h"

namespace net::http {

using detail::Engine;
using detail::Transfer;

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // The first match wins when a name occurs twice. The view points into the stored field, so it
    // must not outlive these headers or a change to them.
    if (n.size() == name.size() && util::ascii_lower(n) == util::ascii_lower(name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Error::text() const {
  if (url.empty()) return message;
  return fmt::format("{} for url ({})", message, url);
}

// The parse result only views the input, so an owning copy is edited. A target of /a?k=1#t leaves
// /a. Text that does not parse, such as "a b?k=1" with its space, is cut at the first ? or # and
// gives "a b".
std::string redact_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (parsed) {
    boost::urls::url u(*parsed);
    u.remove_query();
    u.remove_fragment();
    u.remove_userinfo();
    return std::string(u.buffer());
  }
  // Not a URL we can read: still never let a query through.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // Empty marks a code without a phrase; status_text() puts its placeholder there.
      return {};
  }
}

// Sorts curl's codes by the stage that failed: name lookup, proxy lookup, TCP and TLS set-up all
// count as connect. finish() asks this only after its own stop flags, because a stop from on_body
// would otherwise look like a plain write error and end up as transfer.
Error::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
      return Error::Kind::connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return Error::Kind::invalid;
    default:
      return Error::Kind::transfer;
  }
}

}  // namespace

// 404 gives "404 Not Found"; 299 has no phrase and gives "299 <unknown status code>".
std::string status_text(int status) {
  auto reason = reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

// ---- one transfer ------------------------------------------------------------------

namespace detail {

// The handle may be null when curl cannot allocate it; prepare() and async_perform() both check
// for that.
Transfer::Transfer() : easy(curl_easy_init()) {}

Transfer::~Transfer() {
  // The easy handle goes first because it still points at the header list. It must already be out
  // of the multi handle, which the engine sees to before it lets go of a transfer.
  if (easy) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
}

// curl calls this once per header line, including the status line and the blank line that ends a
// head. Returning any other count than the one received would make curl abort the transfer.
size_t Transfer::on_header(char* data, size_t size, size_t count, void* p) {
  auto* self = static_cast<Transfer*>(p);
  std::string_view line(data, size * count);
  std::string_view bare = util::trim(line);
  if (line.starts_with("HTTP/")) {
    // A new head begins (after an interim 1xx or a redirect hop): forget the last one.
    self->response.headers = {};
    self->head_complete = false;
    auto sp = bare.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 204 No Content" and "HTTP/2 204"
    // both give 204. A status line without a space gives 0.
    self->response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(bare.substr(sp + 1, 3)).c_str());
  } else if (bare.empty()) {
    // A redirect that will be followed is a hop, not the answer: a loop of them ends with
    // no head received, so nobody mistakes it for a body that broke off.
    const bool hop = self->follows_redirects && self->response.status >= 300 && self->response.status <= 399 &&
                     self->response.headers.contains("location");
    // An interim 1xx head does not count as complete either. With redirects followed, a 302 with a
    // Location leaves the flag false, while a 304 without one sets it.
    if (self->response.status >= 200 && !hop) self->head_complete = true;
  } else if (auto colon = bare.find(':'); colon != std::string_view::npos) {
    self->response.headers.add(std::string(util::trim(bare.substr(0, colon))),
                               std::string(util::trim(bare.substr(colon + 1))));
  }
  return size * count;
}

// Body bytes go either to the chunk handler or into response.body. The size limit applies only to
// the second case, since a handler's data is not kept here.
size_t Transfer::on_body(char* data, size_t size, size_t count, void* p) {
  auto* self = static_cast<Transfer*>(p);
  std::string_view chunk(data, size * count);
  if (self->on_chunk) {
    if (!self->on_chunk(self->response, chunk)) {
      self->stopped_by_receiver = true;
      // A count that differs from the chunk size makes curl end the transfer with a write error;
      // the flag set before it tells finish() the real reason.
      return 0;
    }
  } else {
    // The stored body never exceeds the limit, so the unsigned subtraction cannot wrap. With a
    // limit of 10 and 6 bytes stored, a chunk of 4 fits and one of 5 stops the transfer without
    // being stored.
    if (self->reply_limit && chunk.size() > *self->reply_limit - self->response.body.size()) {
      self->over_limit = true;
      return 0;
    }
    self->response.body.append(chunk);
  }
  return chunk.size();
}

void Transfer::complete(boost::system::error_code ec, Result<Response> result) {
  // Completion and cancellation can both reach a transfer; the first one wins and later calls do
  // nothing.
  if (finished) return;
  finished = true;
  // The handler is moved out before it is called, so the transfer no longer holds it, or the work
  // guard inside it, once the call returns.
  auto h = std::move(handler);
  handler = nullptr;
  if (h) h(ec, std::move(result));
}

void Transfer::finish(CURLcode code) {
  // CURLE_OK means the exchange itself worked, whatever the HTTP status. The effective URL is the
  // last one reached, so after redirects it differs from the one requested.
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    if (char* url = nullptr; curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
      response.url = url;
    complete({}, std::move(response));
    return;
  }
  Error error;
  // The two flags outrank curl's code, which only reports a write error for both.
  error.kind = stopped_by_receiver ? Error::Kind::aborted : over_limit ? Error::Kind::too_large : kind_of(code);
  error.url = safe_url;
  error.head_received = head_complete;
  // The status is passed on only with a complete final head, so a redirect loop does not report
  // its last 302 as the answer.
  if (head_complete) error.status = response.status;
  if (stopped_by_receiver) {
    error.message = "the body receiver stopped the transfer";
  } else if (over_limit) {
    error.message = fmt::format("the reply is larger than {} bytes", *reply_limit);
  } else if (error_buffer[0]) {
    // The buffer holds curl's specific text for this failure; curl_easy_strerror() is the general
    // wording for when curl left it empty.
    error.message = std::string(util::trim(error_buffer));
  } else {
    error.message = curl_easy_strerror(code);
  }
  complete({}, std::unexpected(std::move(error)));
}

// Cancellation travels as the error code, which use_awaitable throws as a system_error; the empty
// Error beside it is only a filler. The other failures arrive as an ordinary unexpected result.
void Transfer::finish_cancelled() { complete(asio::error::operation_aborted, std::unexpected(Error{})); }

// For transfers that could not start at all: no easy handle, or the multi handle refused it.
void Transfer::fail_invalid(std::string message) {
  complete({}, std::unexpected(Error{Error::Kind::invalid, std::move(message), safe_url, false, 0}));
}

}  // namespace detail

// ---- the client --------------------------------------------------------------------

std::expected<Client, std::string> Client::create(asio::any_io_executor ex, Options options) {
  // Must come before the first easy or multi handle is made. The outcome of the single attempt is
  // remembered, so a failure repeats on later calls.
  if (!Engine::global_init()) return std::unexpected(std::string("libcurl could not be initialised"));
  if (options.ca_file) {
    // A bundle of every public root is about 200 KiB.
    constexpr std::size_t kCaFileLimit = 4 << 20;
    // The contents are read only to report a bad file early. curl gets the path and opens the file
    // itself, so it has to stay in place while the client is in use.
    const auto pem = util::read_file(*options.ca_file, kCaFileLimit);
    if (!pem) return std::unexpected(fmt::format("read CA file ({})", pem.error().text));
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return std::unexpected(fmt::format("read CA file {}: no PEM certificate in it", options.ca_file->string()));
  }
  return Client(Engine::of(ex), std::make_shared<const Options>(std::move(options)));
}

namespace {

// curl opens its sockets without the close-on-exec flag.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Setting the flag in socket() leaves no gap in which another thread could fork and exec with
  // the descriptor open. A failure returns -1, which curl reads as a bad socket.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Runs before the transfer is given to the engine, so nothing else touches the handle yet. The
// redacted URL is taken first for use in error messages.
std::shared_ptr<Transfer> prepare(const Options& o, Request request, ChunkHandler on_chunk) {
  auto t = std::make_shared<Transfer>();
  t->safe_url = redact_url(request.url);
  t->request_body = std::move(request.body);
  t->on_chunk = std::move(on_chunk);
  t->reply_limit = o.reply_limit;
  t->follows_redirects = o.follow_redirects;
  CURL* e = t->easy;
  // Returned without any options set; async_perform() sees the null handle and reports the failure
  // through the handler.
  if (!e) return t;

  // curl copies string options such as this one, so the request's URL may go away when this
  // function returns. The body and the header list are not copied.
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  // Keeps curl from using signals for timeouts, which would not work in a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  // A raw pointer, valid because the engine's map holds a shared pointer to the transfer for as
  // long as its handle is in the multi handle.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Limits both the first request and redirects to HTTP, so a Location header cannot lead curl to
  // a file: or ftp: URL.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  if (o.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout->count()));
  if (o.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
  // The asterisk matches every host, which also switches off proxies set in the environment.
  if (o.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (o.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    // One redirect more than ten ends in an error of kind transfer, with no head marked as
    // received.
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, o.verify_tls ? 1L : 0L);
  // 2 requires the certificate to match the host name; the peer check above covers only the chain
  // of trust.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, o.verify_tls ? 2L : 0L);
  if (o.ca_file) {
    // The extra roots as the CA file, the system's as the hashed folder: both are trusted,
    // and curl keeps such connections apart from ones made without the extra roots.
    curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }

  // POST and PUT send a body even when it is empty, so the server gets a length of 0. DELETE sends
  // one only when there are bytes.
  const bool sends_body = request.method == Method::post || request.method == Method::put || !t->request_body.empty();
  switch (request.method) {
    case Method::get:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case Method::head:
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      break;
    case Method::post:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      break;
    case Method::put:
      // Only the verb is replaced; the body below goes out through curl's POST machinery from
      // memory.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::del:
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  // HEAD is left out because setting post fields would turn the request into a POST.
  if (sends_body && request.method != Method::head) {
    // curl keeps this pointer without copying, which is why the body was moved into the transfer
    // first. The explicit size lets the body contain zero bytes, where curl would otherwise stop
    // counting.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
  }

  bool has_type = false, has_expect = false;
  for (const auto& [name, value] : request.headers) {
    // Header names ignore case, so "content-type" from the caller also counts as a type.
    const auto lower = util::ascii_lower(name);
    has_type |= lower == "content-type";
    has_expect |= lower == "expect";
    // "Name;" is curl's way of sending a field with an empty value.
    auto line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
    // The list copies each line, so the local string may go.
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // No waiting for "100 Continue", and no form type that the caller did not ask for.
  if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
  // A name with nothing after its colon removes the header that curl would add by itself, here the
  // form type that goes with post fields.
  if (sends_body && !has_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

// Adapts the callback-based engine to an asio completion token. The engine is captured by
// reference and belongs to the io_context, so the context must outlive the operation.
template <class Token>
auto async_perform(Engine& engine, std::shared_ptr<Transfer> transfer, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, Result<Response>)>(
      [&engine](auto handler, std::shared_ptr<Transfer> t) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Keeps the handler's executor busy until the answer is posted; without it the context
        // could run out of work while the transfer is pending. A handler without its own executor
        // uses the one beneath the engine's strand.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler, engine.strand().get_inner_executor()));
        t->handler = [h = std::move(handler), work = std::move(work)](boost::system::error_code ec,
                                                                      Result<Response> r) mutable {
          auto ex = work.get_executor();
          // Posted rather than called, so the caller's code does not run inside the engine's loop
          // over finished transfers and may start a new request at once.
          asio::post(ex, [h = std::move(h), ec, r = std::move(r)]() mutable { h(ec, std::move(r)); });
        };
        if (slot.is_connected()) {
          // The weak pointer keeps the slot from prolonging the transfer's life, and a late cancel
          // finds it gone or finished. The slot must be set before add() below, which takes the
          // pointer away.
          slot.assign([&engine, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) { engine.cancel(weak); });
        }
        if (!t->easy) {
          t->fail_invalid("libcurl could not create a transfer");
          return;
        }
        engine.add(std::move(t));
      },
      token, std::move(transfer));
}

}  // namespace

// Plain functions, not coroutines: the request is prepared before the caller suspends, so
// no by-value parameter has to live in a coroutine frame.
asio::awaitable<Result<Response>> Client::send(Request request) {
  // Without a chunk handler the body collects in the response, up to the reply limit. Preparation
  // happens in this call, but the transfer starts only when the awaitable is awaited.
  return async_perform(*engine_, prepare(*options_, std::move(request), {}), asio::use_awaitable);
}

asio::awaitable<Result<Response>> Client::download(Request request, ChunkHandler on_chunk) {
  // Chunks go to the handler as they arrive and response.body stays empty. A handler that returns
  // false ends the transfer with kind aborted.
  return async_perform(*engine_, prepare(*options_, std::move(request), std::move(on_chunk)), asio::use_awaitable);
}

}  // namespace net::http
