// A DuckDNS update endpoint and a DNS-over-HTTPS JSON resolver in one loopback server.
// TXT set/clear requests are mirrored into pebble-challtestsrv through its management API,
// so the ACME CA sees the same records that the resolver answers with.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "http_server.h"

namespace fakes {

// Answers both sides of a DNS-01 exchange from one in-memory TXT table. Each request goes through
// handle(), which logs the target, splits its query and branches on the path: an update with the
// right token changes the table and then the challenge test server, while a resolver request reads
// the table back as JSON. The log, the table and the hide switch are shared between the server's
// threads and the test, under one mutex.
class DuckDnsFake {
 public:
  DuckDnsFake(std::string token, unsigned short challtestsrv_management)
      : token_(std::move(token)), management_(challtestsrv_management),
        server_([this](HttpServer::Exchange& e) { handle(e); }) {}

  std::string base() const { return server_.url(""); }
  std::string resolver(std::string_view path) const { return server_.url(path); }

  // Every request target as received (path and query).
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The resolver stops showing TXT records (the record "never appears").
  void hide_txt(bool hide) {
    std::lock_guard lock(mutex_);
    // Only the resolver's answers change: the table keeps its records, and those already mirrored
    // to the challenge test server stay there.
    hide_txt_ = hide;
  }
  std::string served_address = "203.0.113.7";

  // Keys and values are decoded after splitting, so an encoded "&" or "=" stays inside its value.
  // "/update?domains=a&txt=" gives domains "a" and an empty txt; a key without "=" also maps to an
  // empty string, and a repeated key keeps its last value.
  static std::map<std::string, std::string> query(std::string_view target) {
    std::map<std::string, std::string> out;
    const auto q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const auto pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      out[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
    return out;
  }

 private:
  // "a%2Bb+c" becomes "a+b c"; a "%" with fewer than two characters after it is copied as it
  // stands.
  static std::string decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') out += ' ';
      else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else out += s[i];
    }
    return out;
  }

  // Blocks until the response has been read, so handle() confirms an update only after the mirror
  // has answered. Connection and transfer errors throw; the response status is not looked at.
  void management_post(const std::string& path, const nlohmann::json& body) {
    namespace bhttp = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), management_));
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, path, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.body() = body.dump();
    req.prepare_payload();
    bhttp::write(stream, req);
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
  }

  void handle(HttpServer::Exchange& e) {
    const std::string target(e.request.target());
    {
      std::lock_guard lock(mutex_);
      // Logged before the token check, so refused updates show up in requests() too.
      requests_.push_back(target);
    }
    auto q = query(target);
    if (target.starts_with("/update")) {
      if (q["token"] != token_) return e.reply(200, "KO");
      const std::string name = "_acme-challenge." + q["domains"] + ".duckdns.org";
      // The presence of txt decides, not its value, so a clear request may send it empty.
      if (q.contains("txt")) {
        if (q["clear"] == "true") {
          {
            std::lock_guard lock(mutex_);
            txt_.erase(name);
          }
          management_post("/clear-txt", {{"host", name + "."}});
        } else {
          {
            std::lock_guard lock(mutex_);
            // One value per name: a second set replaces the first in the resolver's answers. The
            // lock ends before the post, so other requests need not wait for that round trip.
            txt_[name] = q["txt"];
          }
          management_post("/set-txt", {{"host", name + "."}, {"value", q["txt"]}});
        }
        return e.reply(200, "OK\n" + q["txt"] + "\n\nUPDATED");
      }
      return e.reply(200, "OK\n" + served_address + "\n\nUPDATED");
    }
    if (target.starts_with("/resolve") || target.starts_with("/dns-query")) {
      nlohmann::json answer = nlohmann::json::array();
      {
        std::lock_guard lock(mutex_);
        // The lookup needs the exact name without a final dot; an unknown or hidden one still gets
        // Status 0, with an empty Answer.
        if (auto it = txt_.find(q["name"]); it != txt_.end() && !hide_txt_)
          answer.push_back({{"name", q["name"] + "."}, {"type", 16}, {"TTL", 1}, {"data", "\"" + it->second + "\""}});
      }
      return e.reply(200, nlohmann::json{{"Status", 0}, {"Answer", answer}}.dump(),
                     {{"Content-Type", "application/dns-json"}});
    }
    e.reply(404, "not found");
  }

  std::string token_;
  unsigned short management_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::map<std::string, std::string> txt_;
  bool hide_txt_ = false;
  HttpServer server_;  // last: it calls handle() from its threads
};

}  // namespace fakes
