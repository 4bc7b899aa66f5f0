/*
 * Turns a PEM certificate chain and a PEM private key into one password-protected PKCS#12 file.
 * The PEM text is cut into labelled blocks, each needed block is decoded to DER, and the DER is
 * parsed into OpenSSL objects. These are wrapped in bags, the bags in two safes, and the safes in
 * the final structure, which is then given its MAC and encoded. Errors carry a prefix or text
 * naming the stage that failed.
 */
#include "certificates/pkcs12.h"

#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "util/openssl.h"

namespace certificates {
namespace {

constexpr int kIterations = 10000;
constexpr int kSaltLength = 32;
// Put on both the first certificate and the key, so that a reader can pair them.
const unsigned char kKeyId[] = {0x01};

// Reports the oldest queued error and empties the queue, so leftovers cannot show up in a later
// message. The fallback is used when the queue is empty.
std::string openssl_error(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct PemBlock {
  std::string label;
  std::string text;  // the whole block, BEGIN to END
};

// The PEM blocks of a text, in order; malformed framing gives an error text.
std::expected<std::vector<PemBlock>, std::string> pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  constexpr std::string_view begin = "-----BEGIN ", end = "-----END ";
  std::size_t pos = 0;
  // Text outside the blocks is skipped, and a text without any block gives an empty list, not an
  // error; the caller decides what that means.
  while ((pos = text.find(begin, pos)) != std::string_view::npos) {
    // For "-----BEGIN CERTIFICATE-----" at position 0 the search starts at 11 and finds the dashes
    // at 22, which leaves a label of 11 characters.
    const auto label_end = text.find("-----", pos + begin.size());
    if (label_end == std::string_view::npos) return std::unexpected("unterminated BEGIN line");
    const std::string label(text.substr(pos + begin.size(), label_end - pos - begin.size()));
    // The label is part of the closing line, so an END line with a different label does not end
    // the block.
    const std::string closing = std::string(end) + label + "-----";
    const auto close = text.find(closing, label_end);
    if (close == std::string_view::npos) return std::unexpected("missing END line for " + label);
    blocks.push_back({label, std::string(text.substr(pos, close + closing.size() - pos)) + "\n"});
    pos = close + closing.size();
  }
  return blocks;
}

using util::openssl::Bio;

// The DER bytes of one block; what the PEM reader says when its base64 or framing is bad.
std::expected<std::string, std::string> block_der(const PemBlock& block) {
  // The BIO reads the block's text in place without copying it, so the block must outlive it.
  Bio bio(BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1)
    return std::unexpected(openssl_error("malformed PEM block"));
  // Copied into a string first, because the three buffers belong to OpenSSL and must be released
  // with its own free function.
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

using util::openssl::P8Info;
using util::openssl::X509Ptr;
using P12 = util::openssl::Pkcs12;
// Frees the elements along with the stack, so an early return also releases whatever was already
// pushed.
void free_bags(STACK_OF(PKCS12_SAFEBAG) * s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
void free_safes(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }
using Bags = util::openssl::Handle<STACK_OF(PKCS12_SAFEBAG), free_bags>;
using Safes = util::openssl::Handle<STACK_OF(PKCS7), free_safes>;

}  // namespace

std::expected<std::string, std::string> pem_to_pkcs12(std::string_view chain_pem, std::string_view key_pem,
                                                      std::string_view password) {
  // openssl_error reports the oldest entry, so errors left by earlier work on this thread must go
  // first.
  ERR_clear_error();
  auto chain_blocks = pem_blocks(chain_pem);
  if (!chain_blocks) return std::unexpected("certificate PEM: " + chain_blocks.error());
  std::vector<std::string> certificate_ders;
  for (const auto& b : *chain_blocks) {
    // Other blocks are ignored and the order is kept: the first certificate is treated as the leaf
    // further down.
    if (b.label != "CERTIFICATE") continue;
    auto der = block_der(b);
    if (!der) return std::unexpected("certificate PEM: " + der.error());
    certificate_ders.push_back(std::move(*der));
  }
  if (certificate_ders.empty()) return std::unexpected("no certificate in PEM");

  auto key_blocks = pem_blocks(key_pem);
  if (!key_blocks) return std::unexpected("private key PEM: " + key_blocks.error());
  const PemBlock* key = nullptr;
  // The two older key formats are recognised only so that they get a more precise error than a
  // missing key would.
  for (const auto& b : *key_blocks)
    if (b.label == "PRIVATE KEY" || b.label == "RSA PRIVATE KEY" || b.label == "EC PRIVATE KEY") {
      key = &b;
      break;
    }
  if (!key) return std::unexpected("no private key in PEM");
  if (key->label != "PRIVATE KEY") return std::unexpected("expected a PKCS#8 private key");
  auto key_der = block_der(*key);
  if (!key_der) return std::unexpected("private key PEM: " + key_der.error());
  // The parser advances the pointer it is given, so it gets a separate variable.
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key_der->data());
  P8Info p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_bytes, static_cast<long>(key_der->size())));
  if (!p8) {
    ERR_clear_error();
    return std::unexpected("private key: Invalid private key");
  }

  std::vector<X509Ptr> certificates;
  for (const auto& der : certificate_ders) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    if (!cert) return std::unexpected("certificate: " + openssl_error("not an X.509 certificate"));
    certificates.push_back(std::move(cert));
  }

  // The password view need not end in a null character, and OpenSSL is handed a C string.
  const std::string pass(password);
  // Reads the error queue when called, so it has to follow the failed call directly.
  auto fail = [] { return std::unexpected("PKCS#12: " + openssl_error("encoding failed")); };

  Bags cert_bags(sk_PKCS12_SAFEBAG_new_null());
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create_cert(certificates[i].get());
    if (!bag) return fail();
    // The stack owns the bag from here on, so the failures below need no cleanup of their own.
    sk_PKCS12_SAFEBAG_push(cert_bags.get(), bag);
    char subject[1024];
    X509_NAME_oneline(X509_get_subject_name(certificates[i].get()), subject, sizeof subject);
    if (!PKCS12_add_friendlyname_asc(bag, subject, -1)) return fail();
    if (i == 0 && !PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(kKeyId), 1)) return fail();
  }

  Bags key_bags(sk_PKCS12_SAFEBAG_new_null());
  // Naming a cipher where a password-based scheme is expected selects PBES2. The null salt makes
  // OpenSSL generate a random one of the given length.
  PKCS12_SAFEBAG* key_bag =
      PKCS12_SAFEBAG_create_pkcs8_encrypt_ex(NID_aes_256_cbc, pass.c_str(), static_cast<int>(pass.size()), nullptr,
                                             kSaltLength, kIterations, p8.get(), nullptr, nullptr);
  if (!key_bag) return fail();
  sk_PKCS12_SAFEBAG_push(key_bags.get(), key_bag);
  if (!PKCS12_add_friendlyname_asc(key_bag, "jellyfin", -1)) return fail();
  if (!PKCS12_add_localkeyid(key_bag, const_cast<unsigned char*>(kKeyId), 1)) return fail();

  Safes safes(sk_PKCS7_new_null());
  PKCS7* certs_safe = PKCS12_pack_p7encdata_ex(NID_aes_256_cbc, pass.c_str(), static_cast<int>(pass.size()), nullptr,
                                               kSaltLength, kIterations, cert_bags.get(), nullptr, nullptr);
  if (!certs_safe) return fail();
  sk_PKCS7_push(safes.get(), certs_safe);
  // This safe is not encrypted as a whole, because the key bag inside it already is; the
  // certificate safe above is encrypted as a unit.
  PKCS7* key_safe = PKCS12_pack_p7data(key_bags.get());
  if (!key_safe) return fail();
  sk_PKCS7_push(safes.get(), key_safe);

  P12 p12(PKCS12_add_safes(safes.get(), 0));
  if (!p12) return fail();
  // The MAC covers the packed safes, so it is set after they are all in place.
  if (!PKCS12_set_mac(p12.get(), pass.c_str(), static_cast<int>(pass.size()), nullptr, 8, kIterations, EVP_sha256()))
    return fail();

  // With a null pointer OpenSSL allocates the output buffer itself, and it has to be freed after
  // the copy.
  unsigned char* der = nullptr;
  const int len = i2d_PKCS12(p12.get(), &der);
  if (len <= 0) return fail();
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace certificates
