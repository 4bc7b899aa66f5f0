// The hash of the embedded files' perfect-hash table; shared by the build-time generator
// (which picks the seed) and the lookup.
#pragma once
#include <cstdint>
#include <string_view>

namespace web::assets::detail {

constexpr std::uint64_t path_hash(std::string_view path, std::uint64_t seed) {
  std::uint64_t h = 14695981039346656037ULL ^ (seed * 0x9E3779B97F4A7C15ULL);
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  h ^= h >> 29;
  return h;
}

}  // namespace web::assets::detail
