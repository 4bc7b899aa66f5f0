// Test support: HTTP/1.1 on loopback written by hand, so a test can send any header
// (several Host lines, none, bytes above 126) and see every answer header in wire order.
#pragma once
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testsupport {

struct Reply {
  unsigned status = 0;  // 0: no answer came
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& h : headers)
      if (boost::beast::iequals(h.first, name)) return h.second;
    return "";
  }
  bool has(std::string_view name) const {
    for (const auto& h : headers)
      if (boost::beast::iequals(h.first, name)) return true;
    return false;
  }
};

namespace wire_detail {
inline void receive_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
}  // namespace wire_detail

// One request on a fresh connection ("Connection: close" is added). A POST, or any request
// with a body, carries a Content-Length unless `with_length` is false.
inline Reply send_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::vector<std::string>& header_lines, const std::string& body = "",
                          bool with_length = true) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  wire_detail::receive_timeout(socket.native_handle(), 60);
  std::string wire = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& h : header_lines) wire += h + "\r\n";
  if (with_length && (!body.empty() || method == "POST"))
    wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  wire += "Connection: close\r\n\r\n" + body;
  asio::write(socket, asio::buffer(wire), ec);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  if (method == "HEAD") parser.skip(true);
  http::read(socket, buffer, parser, ec);
  Reply r;
  if (ec && !parser.is_header_done()) return r;
  r.status = parser.get().result_int();
  for (const auto& f : parser.get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = parser.get().body();
  return r;
}

// An open GET whose chunked body is decoded as it arrives: for the event stream.
class ChunkedStream {
 public:
  ChunkedStream(std::uint16_t port, const std::string& target, const std::vector<std::string>& header_lines) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return;
    wire_detail::receive_timeout(socket_.native_handle(), 30);
    std::string wire = "GET " + target + " HTTP/1.1\r\n";
    for (const auto& h : header_lines) wire += h + "\r\n";
    wire += "\r\n";
    boost::asio::write(socket_, boost::asio::buffer(wire), ec);
  }

  // The answer head (status line and headers, up to the empty line); "" when none came.
  const std::string& head() {
    while (head_.empty() && !closed_) {
      if (auto end = raw_.find("\r\n\r\n"); end != std::string::npos) {
        head_ = raw_.substr(0, end + 2);
        raw_.erase(0, end + 4);
        break;
      }
      read_more();
    }
    return head_;
  }

  // Reads until `done(body so far)` holds; false when the stream ended or stalled first.
  template <class Pred>
  bool until(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    head();
    for (;;) {
      decode();
      if (done(body_)) return true;
      if (ended_ || closed_ || std::chrono::steady_clock::now() > deadline) return false;
      read_more();
    }
  }
  bool until_contains(const std::string& piece) {
    return until([&](const std::string& b) { return b.find(piece) != std::string::npos; });
  }
  // True once the last (empty) chunk has come; reads on until then.
  bool ended() {
    until([&](const std::string&) { return ended_; });
    return ended_;
  }
  // True once the server has closed the connection.
  bool closed_by_server() {
    while (!closed_) read_more();
    return eof_;
  }

  const std::string& body() const { return body_; }

 private:
  void read_more() {
    char buf[8192];
    boost::system::error_code ec;
    const auto n = socket_.read_some(boost::asio::buffer(buf), ec);
    if (ec) {
      closed_ = true;
      eof_ = ec == boost::asio::error::eof;
      return;
    }
    raw_.append(buf, n);
  }
  void decode() {
    while (!ended_) {
      const auto line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      if (raw_.size() < line_end + 2 + size + 2) return;
      body_ += raw_.substr(line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
      if (size == 0) ended_ = true;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::string raw_, head_, body_;
  bool ended_ = false, closed_ = false, eof_ = false;
};

}  // namespace testsupport
