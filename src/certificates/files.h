// Certificate files, the disk copy's check and activation into the shared slot.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "certificates/acme.h"

namespace certificates {

class TlsManager;
struct TlsTaskConfig;
using acme::AcmeContext;
using acme::CertFiles;

// Folder of the certificate of the context's host: acme_dir / host.
std::filesystem::path certificate_dir(const AcmeContext& context);

// The first certificate must name `host` in its one subjectAltName extension (ASCII case
// ignored, no wildcards); the key text must hold a private-key PEM label.
[[nodiscard]] std::expected<CertFiles, std::string> check_bundle(std::string_view chain_pem, std::string_view key_pem,
                                                   std::string_view host);

// Builds the server configuration and places the certificate in the slot; false when the
// slot already holds this very chain.
[[nodiscard]] std::expected<bool, std::string> activate_certificate(TlsManager& manager, const CertFiles& files,
                                                                    bool staging);

}  // namespace certificates
