// The password-protected PKCS#12 bundle that gives Jellyfin its HTTPS certificate.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace certificates {

// DER bytes of a PFX holding the chain (friendly names = subject names, the leaf with
// local key id 01) and the PKCS#8 key ("jellyfin", key id 01); PBES2/PBKDF2-HMAC-SHA256/
// AES-256-CBC with 10000 iterations and 32-byte salts, MAC HMAC-SHA256 with 10000 iterations.
[[nodiscard]] std::expected<std::string, std::string> pem_to_pkcs12(std::string_view chain_pem,
                                                                    std::string_view key_pem,
                                                                    std::string_view password);

}  // namespace certificates
