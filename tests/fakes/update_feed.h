// A release feed on loopback for the updater's tests: latest.json and one installer,
// signed at run time with minisign keys made here with OpenSSL.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include "fakes/http_server.h"

namespace fakes {

// Makes minisign keys and signatures in memory with OpenSSL, and serves an update document and
// installer that can carry them. A test signs the installer's bytes with MinisignKey, turns the
// Signature into text and hands both to UpdateFeed::offer; a client then reads /latest.json and
// follows its url to /installer. Key and signature files are base64 twice over: their binary
// lines, then the whole file. The test's thread and the server's connection threads share the
// feed's state under one mutex, and until something is offered the feed answers 204.
inline std::string b64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes;
  // the resize drops it. 10 bytes reserve 17 and return 16.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                                      static_cast<int>(bytes.size()))));
  return out;
}

// A minisign key pair: Ed25519 with an 8-byte key id.
class MinisignKey {
 public:
  MinisignKey() : key_(nullptr, EVP_PKEY_free) {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
      throw std::runtime_error("Ed25519 key generation failed");
    // From here key_ owns the key and frees it.
    key_.reset(raw);
    key_id_.resize(8);
    RAND_bytes(reinterpret_cast<unsigned char*>(key_id_.data()), 8);
  }

  // Base64 of the two-line public key file, the form the updater is configured with.
  std::string public_key_b64() const {
    std::string pk(32, '\0');
    std::size_t n = pk.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pk.data()), &n);
    // The inner line holds 2 + 8 + 32 = 42 bytes, which become 56 characters without padding.
    const std::string file = "untrusted comment: minisign public key\n" + b64("Ed" + key_id_ + pk) + "\n";
    return b64(file);
  }

  // Plain fields that feed_text encodes as they stand: changing one after sign() does not
  // recompute the signatures.
  struct Signature {
    std::string algorithm;  // "Ed" or "ED"
    std::string key_id;
    std::string signature;  // 64 bytes
    std::string trusted_comment;
    std::string global;     // 64 bytes, over signature || trusted comment

    // Base64 of the .minisig file, the form the feed carries.
    std::string feed_text() const {
      const std::string file = "untrusted comment: signature from minisign secret key\n" +
                               b64(algorithm + key_id + signature) + "\ntrusted comment: " + trusted_comment + "\n" +
                               b64(global) + "\n";
      return b64(file);
    }
  };

  // "ED" signs the BLAKE2b-512 hash of the data; "Ed" the data itself.
  Signature sign(std::string_view data, bool prehashed = true, std::string comment = "timestamp:1700000000") const {
    Signature s;
    s.algorithm = prehashed ? "ED" : "Ed";
    s.key_id = key_id_;
    s.trusted_comment = std::move(comment);
    if (prehashed) {
      unsigned char digest[64];
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), digest, &n, EVP_blake2b512(), nullptr);
      s.signature = raw_sign(std::string_view(reinterpret_cast<const char*>(digest), n));
    } else {
      s.signature = raw_sign(data);
    }
    // Signs the 64 raw signature bytes followed by the comment text without its "trusted comment:
    // " label, so both must be set by now.
    s.global = raw_sign(s.signature + s.trusted_comment);
    return s;
  }

 private:
  std::string raw_sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string out(64, '\0');
    std::size_t n = out.size();
    // No digest is named because Ed25519 does its own hashing; OpenSSL accepts it only through the
    // one-shot EVP_DigestSign, not through updates.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      throw std::runtime_error("Ed25519 signing failed");
    return out;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string key_id_;
};

// latest.json at /latest.json, the installer at /installer.
class UpdateFeed {
 public:
  UpdateFeed() : server_([this](HttpServer::Exchange& ex) { handle(ex); }) {}

  std::string feed_url() const { return server_.url("/latest.json"); }
  std::string installer_url() const { return server_.url("/installer"); }

  // Offers `version` with the installer for linux-x86_64.
  void offer(const std::string& version, std::string installer, const std::string& signature,
             std::optional<std::string> notes = std::nullopt) {
    nlohmann::json doc;
    doc["version"] = version;
    if (notes) doc["notes"] = *notes;
    doc["pub_date"] = "2026-12-01T10:00:00Z";
    doc["platforms"]["linux-x86_64"] = {{"url", installer_url()}, {"signature", signature}};
    // Status, document and installer change under one lock, so a request sees either the old offer
    // or the new one.
    std::lock_guard lock(mutex_);
    feed_status_ = 200;
    feed_body_ = doc.dump();
    installer_ = std::move(installer);
  }
  // Leaves the installer as it was. With status 204 the body is not sent.
  void answer_feed(int status, std::string body = {}) {
    std::lock_guard lock(mutex_);
    feed_status_ = status;
    feed_body_ = std::move(body);
  }
  // The installer goes out in chunks without a Content-Length.
  void send_chunked(bool on) {
    std::lock_guard lock(mutex_);
    chunked_ = on;
  }
  // Holds the installer's second half back until release_download().
  void hold_download() {
    // A plain download then waits in its handler, so call release_download() before the feed is
    // destroyed, or the server's join never ends.
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void wait_download_started() {
    std::unique_lock lock(mutex_);
    // Set by the first download that is not chunked and never cleared, so later calls return at
    // once; a chunked download does not set it.
    cv_.wait(lock, [&] { return download_started_; });
  }
  void release_download() {
    std::lock_guard lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  int feed_requests() const { return feed_requests_; }
  int installer_requests() const { return installer_requests_; }

 private:
  void handle(HttpServer::Exchange& ex) {
    const std::string target(ex.request.target());
    // Held only while state is copied; the writes come after unlocking, so a slow client cannot
    // block the test's setters.
    std::unique_lock lock(mutex_);
    if (target == "/latest.json") {
      ++feed_requests_;
      const int status = feed_status_;
      const std::string body = feed_body_;
      lock.unlock();
      // Written raw because reply() would add a Content-Length, which a 204 must not have.
      if (status == 204) ex.write_raw("HTTP/1.1 204 No Content\r\n\r\n");
      else ex.reply(status, body, {{"Content-Type", "application/json"}});
      return;
    }
    if (target != "/installer") {
      lock.unlock();
      ex.reply(404, "not found");
      return;
    }
    ++installer_requests_;
    const std::string body = installer_;
    const bool chunked = chunked_;
    const std::size_t half = body.size() / 2;
    lock.unlock();
    if (chunked) {
      ex.write_raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      // 150000 bytes go out as chunks of 65536, 65536 and 18928, with sizes written as 10000,
      // 10000 and 49f0. An empty installer sends just the closing zero chunk.
      for (std::size_t at = 0; at < body.size(); at += 65536) {
        const auto piece = body.substr(at, 65536);
        ex.write_raw(fmt_hex(piece.size()) + "\r\n" + piece + "\r\n");
      }
      ex.write_raw("0\r\n\r\n");
      return;
    }
    // Announces the full length but sends only the first half, so the client keeps waiting for the
    // rest: of 7 bytes, 3 go now and 4 later.
    ex.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                 body.substr(0, half));
    lock.lock();
    download_started_ = true;
    cv_.notify_all();
    // Gives up the mutex while waiting, which lets release_download() take it; passes straight
    // through when nothing is held.
    cv_.wait(lock, [&] { return !held_; });
    lock.unlock();
    ex.write_raw(body.substr(half));
  }
  static std::string fmt_hex(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int feed_status_ = 204;
  std::string feed_body_;
  std::string installer_;
  bool chunked_ = false;
  bool held_ = false;
  bool download_started_ = false;
  // Atomic, so the test can read the counts without the mutex.
  std::atomic<int> feed_requests_{0};
  std::atomic<int> installer_requests_{0};
  HttpServer server_;  // last: stops before the state it serves goes
};

}  // namespace fakes
