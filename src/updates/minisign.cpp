/*
 * Checks data against a minisign public key and signature, both passed as base64 of the whole key
 * or signature file. Each file is decoded, split into lines, and its second line decoded again to
 * reach the binary fields. Verification then checks the formats, the algorithm and the key id
 * before any cryptography, next the signature over the data, and last the global signature over
 * the comment. The first failing step determines the error text.
 */
#include "updates/minisign.h"

#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "util/openssl.h"

namespace updates::minisign {
namespace {

constexpr const char* kEncoding = "Invalid encoding in minisign data";
constexpr const char* kAlgorithm = "Unsupported signature algorithm";
constexpr const char* kKeyId = "The signature was created with a different key than the one provided";
constexpr const char* kSignature = "The signature verification failed";
constexpr const char* kComment = "Comment signature verification failed";

using Fail = std::unexpected<std::string>;

// Blank lines are kept so that line positions hold, but a final newline adds no extra line:
// "a\nb\n" gives two. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // A carriage return left in place would become part of the trusted comment and break its
    // signature check.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ed25519_verify(const std::string& public_key, std::string_view signature, std::string_view message) {
  util::openssl::Pkey key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  if (!key) return false;
  util::openssl::MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, so the digest argument is null and the message goes through
  // the one-shot call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results both count as failure.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::expected<std::string, std::string> blake2b512(std::string_view data) {
  std::array<unsigned char, 64> out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != out.size())
    return Fail("BLAKE2b-512 is not available");
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Four bytes need 4 * 2 + 1 = 9; the resize below then drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ')) text.remove_prefix(1);
  // Input must be padded to a multiple of four once the outer whitespace is gone; empty text is an
  // error, not an empty result.
  if (text.empty() || text.size() % 4 != 0) return Fail(kEncoding);
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return Fail(kEncoding);
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail(kEncoding);
  // EVP_DecodeBlock keeps the bytes that padding stands for; drop them.
  std::size_t len = static_cast<std::size_t>(n);
  // "TQ==" decodes to three bytes, of which two stand for padding, leaving one.
  if (text.ends_with("==")) len -= 2;
  else if (text.ends_with("=")) len -= 1;
  out.resize(len);
  return out;
}

std::expected<void, std::string> verify(std::string_view pubkey_b64, std::string_view signature_b64,
                                        std::string_view data) {
  // The public key file: an untrusted comment, then "Ed" || key id (8) || key (32).
  auto key_file = base64_decode(pubkey_b64);
  if (!key_file) return Fail(kEncoding);
  auto key_lines = lines(*key_file);
  // The first line is an untrusted comment and is never examined; it must merely be present.
  if (key_lines.size() < 2) return Fail(kEncoding);
  auto key = base64_decode(key_lines[1]);
  // 2 + 8 + 32 bytes. The exact size keeps the fixed offsets used below within bounds.
  if (!key || key->size() != 42) return Fail(kEncoding);
  if (key->compare(0, 2, "Ed") != 0) return Fail(kAlgorithm);

  // The signature file: untrusted comment, "Ed"/"ED" || key id (8) || signature (64),
  // "trusted comment: ...", and the global signature (64).
  auto sig_file = base64_decode(signature_b64);
  if (!sig_file) return Fail(kEncoding);
  auto sig_lines = lines(*sig_file);
  if (sig_lines.size() < 4) return Fail(kEncoding);
  auto sig = base64_decode(sig_lines[1]);
  // 2 + 8 + 64 bytes, with the algorithm and key id at the same offsets as in the key.
  if (!sig || sig->size() != 74) return Fail(kEncoding);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!sig_lines[2].starts_with(kTrusted)) return Fail(kEncoding);
  // A view into `sig_file`, without the prefix, since the global signature does not cover the
  // prefix.
  const std::string_view trusted = sig_lines[2].substr(kTrusted.size());
  auto global = base64_decode(sig_lines[3]);
  if (!global || global->size() != 64) return Fail(kEncoding);

  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return Fail(kAlgorithm);
  // Compares the eight id bytes at offset 2 of both, so a signature from another key gets its own
  // message rather than a general verification failure.
  if (sig->compare(2, 8, *key, 2, 8) != 0) return Fail(kKeyId);

  const std::string public_key = key->substr(10);
  const std::string_view signature = std::string_view(*sig).substr(10);
  // "ED" signs the 64-byte BLAKE2b-512 digest of the data, while "Ed" signs the data itself.
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return Fail(digest.error());
    if (!ed25519_verify(public_key, signature, *digest)) return Fail(kSignature);
  } else if (!ed25519_verify(public_key, signature, data)) {
    return Fail(kSignature);
  }
  // The global signature covers the 64 signature bytes followed directly by the comment text. This
  // ties the comment to this signature: changing either makes the check fail.
  std::string signed_comment(signature);
  signed_comment.append(trusted);
  if (!ed25519_verify(public_key, *global, signed_comment)) return Fail(kComment);
  return {};
}

}  // namespace updates::minisign
