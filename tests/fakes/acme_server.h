// A scripted ACME CA on loopback, for the answers pebble cannot be made to give: enough of
// RFC 8555 (directory, nonces, account, order, authorizations, challenges, finalize, order
// polling, certificate) for our client to walk one order.
//
//   fakes::AcmeServer ca;
//   ca.script("authz/0", {{200, fakes::authorization("invalid", {})}});
//   context.directory_override = ca.directory();
//
// Every other request is a POST to "<base>/<resource>"; each resource answers from its own
// script, one reply per request, and the last reply repeats. "$base/" in a reply body
// stands for the server's own URL, so tables of cases can hold whole bodies. Signatures are
// not checked: the tests judge what the client does with the answers, not what it signs.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.h"

namespace fakes {

struct AcmeReply {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::optional<std::string> raw = std::nullopt;  // sent as is instead of `body` (chains)
};

// The CA's problem document (RFC 8555 section 6.7).
inline AcmeReply acme_problem(int status, std::string type, std::string detail) {
  return {status, {{"type", "urn:ietf:params:acme:error:" + type}, {"detail", std::move(detail)}}};
}

// An order for one name, finalized at "$base/finalize", downloaded from "$base/cert".
inline nlohmann::json order(std::string status, bool certificate = false, int authorizations = 1) {
  nlohmann::json j = {{"status", std::move(status)},
                      {"identifiers", {{{"type", "dns"}, {"value", "myhome.duckdns.org"}}}},
                      {"authorizations", nlohmann::json::array()},
                      {"finalize", "$base/finalize"}};
  for (int i = 0; i < authorizations; ++i) j["authorizations"].push_back("$base/authz/" + std::to_string(i));
  if (certificate) j["certificate"] = "$base/cert";
  return j;
}

// Challenge `index` of authorization `authz`, answering at "$base/chall/<authz>/<index>".
inline nlohmann::json challenge(std::string type, int authz, int index,
                                std::optional<nlohmann::json> error = std::nullopt) {
  nlohmann::json j = {{"type", std::move(type)},
                      {"url", "$base/chall/" + std::to_string(authz) + "/" + std::to_string(index)},
                      {"token", "tok-" + std::to_string(authz) + "-" + std::to_string(index)},
                      {"status", error ? "invalid" : "pending"}};
  if (error) j["error"] = *error;
  return j;
}

inline nlohmann::json authorization(std::string status, std::vector<nlohmann::json> challenges) {
  return {{"status", std::move(status)},
          {"identifier", {{"type", "dns"}, {"value", "myhome.duckdns.org"}}},
          {"challenges", std::move(challenges)}};
}

class AcmeServer {
 public:
  // Scripted so that an order with one valid authorization goes through to a chain.
  AcmeServer() : server_([this](HttpServer::Exchange& e) { handle(e); }) {
    script("account", {{201, {{"status", "valid"}}, {{"Location", "$base/account/1"}}}});
    script("order", {{201, order("pending"), {{"Location", "$base/order/1"}}}});
    script("authz/0", {{200, authorization("valid", {challenge("dns-01", 0, 0)})}});
    script("chall/0/0", {{200, {{"type", "dns-01"}, {"url", "$base/chall/0/0"}, {"status", "processing"}}}});
    script("order/1", {{200, order("ready")}, {200, order("valid", true)}});
    script("finalize", {{200, order("processing")}});
    script("cert", {{200, {}, {{"Content-Type", "application/pem-certificate-chain"}}, chain()}});
  }

  // Replaces the replies of one resource ("order/1", "authz/0", "chall/0/0", ...).
  void script(const std::string& resource, std::vector<AcmeReply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[resource] = {std::move(replies), 0};
  }

  std::string directory() const { return server_.url("/directory"); }
  // A chain the client accepts as one (it is not parsed before the caller's check).
  static std::string chain() { return "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"; }

  struct Hit {
    std::string resource;
    std::chrono::steady_clock::time_point at;  // when the request arrived
  };
  // The POSTs in arrival order.
  std::vector<Hit> hits() const {
    std::lock_guard lock(mutex_);
    return hits_;
  }
  std::vector<Hit> hits(std::string_view resource) const {
    std::vector<Hit> out;
    for (auto& h : hits())
      if (h.resource == resource) out.push_back(h);
    return out;
  }

 private:
  std::string expand(std::string text) const {
    const std::string base = server_.url("/");
    for (auto at = text.find("$base/"); at != std::string::npos; at = text.find("$base/", at + base.size()))
      text.replace(at, 6, base);
    return text;
  }

  void handle(HttpServer::Exchange& e) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::string>> headers;
    {
      std::lock_guard lock(mutex_);
      headers.emplace_back("Replay-Nonce", "nonce-" + std::to_string(++nonces_));
    }
    const std::string target(e.request.target());
    if (target == "/directory") {
      const nlohmann::json dir = {
          {"newNonce", "$base/nonce"}, {"newAccount", "$base/account"}, {"newOrder", "$base/order"}};
      headers.emplace_back("Content-Type", "application/json");
      return e.reply(200, expand(dir.dump()), headers);
    }
    if (target == "/nonce") return e.reply(e.request.method() == bhttp::verb::head ? 200 : 204, "", headers);
    if (e.request.method() != bhttp::verb::post) return e.reply(405, "", headers);
    AcmeReply reply = acme_problem(404, "malformed", "no such resource");
    {
      std::lock_guard lock(mutex_);
      const std::string resource = target.substr(1);
      hits_.push_back({resource, now});
      if (auto it = scripts_.find(resource); it != scripts_.end() && !it->second.first.empty()) {
        auto& [replies, next] = it->second;
        reply = replies[std::min(next++, replies.size() - 1)];
      }
    }
    for (auto& [name, value] : reply.headers) headers.emplace_back(name, expand(value));
    if (!reply.raw) {
      const bool problem = reply.body.contains("type");
      headers.emplace_back("Content-Type", problem ? "application/problem+json" : "application/json");
    }
    e.reply(reply.status, reply.raw ? *reply.raw : expand(reply.body.dump()), headers);
  }

  mutable std::mutex mutex_;  // guards scripts_, hits_ and nonces_
  std::map<std::string, std::pair<std::vector<AcmeReply>, std::size_t>> scripts_;
  std::vector<Hit> hits_;
  int nonces_ = 0;
  HttpServer server_;  // last: its threads call handle()
};

}  // namespace fakes
