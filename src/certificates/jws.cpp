/*
 * Supplies the key handling, encodings and signatures that ACME requests are made of. A P-256 key
 * is generated or loaded from PKCS#8; its public half becomes a JWK, the JWK a thumbprint, and the
 * thumbprint together with a challenge token the DNS TXT value. The same kind of key signs request
 * bodies in sign_jws and certificate requests in make_csr. Nothing is kept between calls except
 * OpenSSL's per-thread error queue, and functions that can fail answer with an empty optional or a
 * null key instead of a text.
 */
#include "certificates/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace certificates::acme {
namespace {

// The URL-safe alphabet: "-" and "_" take the places of "+" and "/". decode_char must mirror its
// order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Reads one public coordinate as exactly 32 big-endian bytes. A coordinate that needs only 31
// bytes gets a leading zero, because a JWK requires the full width and a shorter text would also
// change the thumbprint. A number too large for 32 bytes gives nothing.
std::optional<std::string> bn_bytes(EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) != 1) return std::nullopt;
  std::string out(32, '\0');
  const int ok = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_free(bn);
  if (ok != 32) return std::nullopt;
  return out;
}

bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  // The curve goes by two names, the OpenSSL one and the NIST one, so both are accepted.
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

}  // namespace

std::string base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Leftover bytes are written without "=" padding, as JWS demands. One byte gives two characters
  // and two bytes give three: "M" (0x4D) splits into 19 and 16, which is "TQ", and "Ma" becomes
  // "TWE".
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single leftover character carries 6 bits, too few for a byte, so no input encodes to such a
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int d = decode_char(c);
    if (d < 0) return std::nullopt;
    // Old bits run off the top of acc unheeded, since at most 12 low bits are still in use. For
    // "TQ" acc is 19 * 64 + 16 = 1232; with 12 bits present, the upper 8 give 77, "M", and the 4
    // left are zero. "TR" would leave a 1 there and is refused below.
    acc = (acc << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-canonical trailing bits
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// The result is null when OpenSSL cannot make the key, so callers must test it.
Pkey generate_p256() { return Pkey(EVP_EC_gen("P-256")); }

std::optional<std::string> to_pkcs8_der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return std::nullopt;
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, which is why it is copied and
  // then released with OPENSSL_free.
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Accepts only P-256 keys, since sign_jws always announces ES256. Any failure gives null, and the
// error queue is emptied so that a later message does not pick up this one.
Pkey from_pkcs8_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) {
    ERR_clear_error();
    return nullptr;
  }
  Pkey key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  ERR_clear_error();
  if (!key || !is_p256(key.get())) return nullptr;
  return key;
}

std::optional<std::string> to_pkcs8_pem(EVP_PKEY* key) {
  util::openssl::Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the PEM holds the key unencrypted.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return std::nullopt;
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied before the BIO goes away.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::optional<nlohmann::json> public_jwk(EVP_PKEY* key) {
  auto x = bn_bytes(key, OSSL_PKEY_PARAM_EC_PUB_X);
  auto y = bn_bytes(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!x || !y) return std::nullopt;
  return nlohmann::json{{"crv", "P-256"}, {"kty", "EC"}, {"x", base64url(*x)}, {"y", base64url(*y)}};
}

std::optional<std::string> jwk_thumbprint(const nlohmann::json& jwk) {
  // Only the members that define the key enter the hash, so extras such as "alg" or "kid" do not
  // change the thumbprint. An unknown key type or a required member that is missing or no string
  // gives nothing.
  if (!jwk.is_object() || !jwk.contains("kty") || !jwk["kty"].is_string()) return std::nullopt;
  const std::string kty = jwk["kty"];
  std::vector<const char*> required;
  if (kty == "EC") required = {"crv", "kty", "x", "y"};
  else if (kty == "RSA") required = {"e", "kty", "n"};
  else if (kty == "oct") required = {"k", "kty"};
  else return std::nullopt;
  nlohmann::json members = nlohmann::json::object();  // sorts its keys, as RFC 7638 asks
  for (const char* name : required) {
    if (!jwk.contains(name) || !jwk[name].is_string()) return std::nullopt;
    members[name] = jwk[name];
  }
  return base64url(sha256(members.dump()));
}

// Hashes the token, a dot and the account key's thumbprint. The 32 digest bytes always encode to
// 43 characters: 30 bytes give 40 and the last 2 give 3. wait_for_txt_record can look for this
// text as it stands.
std::string dns01_value(std::string_view token, std::string_view thumbprint) {
  std::string key_authorization(token);
  key_authorization += '.';
  key_authorization += thumbprint;
  return base64url(sha256(key_authorization));
}

std::optional<std::string> sign_jws(EVP_PKEY* key, std::string_view url, std::string_view nonce, std::string_view kid,
                                    std::string_view payload) {
  nlohmann::ordered_json header;
  header["alg"] = "ES256";
  // An empty kid means the account has no URL yet, as when registering, so the public key itself
  // is sent. Otherwise the CA finds the key by the account URL. The header carries one of the two,
  // never both.
  if (kid.empty()) {
    auto jwk = public_jwk(key);
    if (!jwk) return std::nullopt;
    header["jwk"] = *jwk;
  } else {
    header["kid"] = kid;
  }
  header["nonce"] = nonce;
  header["url"] = url;
  const std::string protected_b64 = base64url(header.dump());
  const std::string payload_b64 = base64url(payload);
  // The signature covers these exact encoded texts, so the same strings go into the body below;
  // encoding the header anew could break the match. An empty payload stays an empty string, the
  // form ACME uses for reads.
  const std::string input = protected_b64 + "." + payload_b64;

  util::openssl::MdCtx ctx(EVP_MD_CTX_new());
  size_t der_len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    return std::nullopt;
  // The first call only gave an upper bound. A DER signature varies in length, so the second call
  // sets der_len to the real size, and that is what gets parsed.
  std::string der(der_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return std::nullopt;
  // JWS wants r and s as two 32-byte big-endian numbers, not the DER sequence.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (!sig) return std::nullopt;
  // Each half is padded on the left: an r of 31 bytes starts with a zero byte, and s still begins
  // at offset 32. The result is always 64 bytes, or 86 characters once encoded.
  std::string raw(64, '\0');
  const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32) == 32 &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return std::nullopt;

  nlohmann::ordered_json body;
  body["protected"] = protected_b64;
  body["payload"] = payload_b64;
  body["signature"] = base64url(raw);
  return body.dump();
}

std::optional<std::string> make_csr(EVP_PKEY* key, const std::vector<std::string>& names) {
  util::openssl::X509Req req(X509_REQ_new());
  // Version 0 is how X.509 writes version 1, the only one defined for requests.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1) return std::nullopt;
  std::string san;
  // Builds OpenSSL's configuration syntax: the names a.test and b.test become
  // "DNS:a.test,DNS:b.test". The subject is left empty, so the names travel only in this
  // extension.
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, nullptr, nullptr, req.get(), nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  if (!ext) return std::nullopt;
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, ext);
  const int added = X509_REQ_add_extensions(req.get(), exts);
  // Frees the stack together with ext, which it owns since the push; the request keeps its own
  // encoded copy.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signing comes last because it covers the key and the extensions added above. It returns the
  // signature's length, so success is any positive number, not 1.
  if (added != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return std::nullopt;
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace certificates::acme
