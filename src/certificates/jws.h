// The ACME client's signing pieces: base64url, the account key's JWK and thumbprint,
// ES256 flattened JWS, the certificate request.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "util/openssl.h"

namespace certificates::acme {

using util::openssl::Pkey;

std::string base64url(std::string_view bytes);
// Strict: only the base64url alphabet, no padding, no stray bits.
std::optional<std::string> base64url_decode(std::string_view text);

// A fresh ECDSA P-256 key pair, or nothing when OpenSSL fails.
Pkey generate_p256();
// PKCS#8 DER of the key.
std::optional<std::string> to_pkcs8_der(EVP_PKEY* key);
// PKCS#8 DER back to a key; only ECDSA P-256 keys are accepted.
Pkey from_pkcs8_der(std::string_view der);
std::optional<std::string> to_pkcs8_pem(EVP_PKEY* key);

// {"crv":"P-256","kty":"EC","x":..,"y":..}
std::optional<nlohmann::json> public_jwk(EVP_PKEY* key);
// RFC 7638: SHA-256 over the required members in lexicographic order, base64url.
std::optional<std::string> jwk_thumbprint(const nlohmann::json& jwk);

// base64url(SHA-256(token "." thumbprint)): the DNS-01 TXT value.
std::string dns01_value(std::string_view token, std::string_view thumbprint);

// Flattened JWS JSON with alg ES256. `kid` empty: the "jwk" form (new account).
// `payload` empty: POST-as-GET.
std::optional<std::string> sign_jws(EVP_PKEY* key, std::string_view url, std::string_view nonce,
                                    std::string_view kid, std::string_view payload);

// PKCS#10 DER with an empty subject and the names as DNS subject alternative names,
// signed with ECDSA SHA-256.
std::optional<std::string> make_csr(EVP_PKEY* key, const std::vector<std::string>& names);

std::string sha256(std::string_view bytes);

}  // namespace certificates::acme
