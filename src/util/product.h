// The product's name and version, as the build states them once (CMake's project()).
// The name is also the folder, keyring service and port-mapping description the program
// finds its own things by: changing it loses them.
#pragma once

namespace util {

inline constexpr const char* kProductName = TQ_PRODUCT_NAME;
// The version and "TavreluneQuenvale/1.1.1", the HTTP User-Agent, are defined by a source
// the build generates: a program may link one of its own and state another version.
extern const char kVersion[];
extern const char kUserAgent[];

}  // namespace util
