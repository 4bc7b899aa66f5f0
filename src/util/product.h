// The product's name and version, as the build states them once (CMake's project()).
// The name is also the folder, keyring service and port-mapping description the program
// finds its own things by: changing it loses them.
#pragma once

namespace util {

inline constexpr const char* kProductName = TQ_PRODUCT_NAME;
inline constexpr const char* kVersion = TQ_VERSION;
// "TavreluneQuenvale/1.1.1", the HTTP User-Agent.
inline constexpr const char* kUserAgent = TQ_PRODUCT_NAME "/" TQ_VERSION;

}  // namespace util
