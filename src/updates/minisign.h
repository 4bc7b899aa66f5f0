// minisign signatures, checked with OpenSSL: Ed25519 over the file ("Ed") or over its
// BLAKE2b-512 hash ("ED"), plus the global signature over the trusted comment.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace updates::minisign {

// Checks `data` against `signature_b64` (Base64 of the .minisig file) with
// `pubkey_b64` (Base64 of the public key file). Nothing, or the reason it failed.
[[nodiscard]] std::expected<void, std::string> verify(std::string_view pubkey_b64, std::string_view signature_b64,
                                        std::string_view data);

[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace updates::minisign
