// Random values from the system's cryptographic generator.
#pragma once
#include <cstddef>
#include <string>

namespace util {

// `bytes` random bytes as 2*bytes lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes);

// A version-4 UUID as 32 lower-case hexadecimal digits without hyphens.
std::string random_uuid_hex();

// Lower-case hexadecimal form of raw bytes.
std::string to_hex(std::string_view bytes);

}  // namespace util
