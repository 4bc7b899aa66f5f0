// Test support: the build's own version (CMake's project(), through util/product.h), and
// releases just after and just before it, for tests that offer an update or read what the
// program says about itself.
//
//   feed.offer(testsupport::newer_version(), installer, signature, "Fixes");
#pragma once
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "util/product.h"

namespace testsupport {

inline const std::string kVersion = util::kVersion;

namespace versions_detail {

inline std::array<int, 3> parts(const std::string& version) {
  std::array<int, 3> p{};
  char end = 0;
  if (std::sscanf(version.c_str(), "%d.%d.%d%c", &p[0], &p[1], &p[2], &end) != 3)
    throw std::invalid_argument("not a major.minor.patch version: " + version);
  return p;
}

inline std::string text(const std::array<int, 3>& p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]);
}

}  // namespace versions_detail

// The next minor release: "1.1.1" -> "1.2.0".
inline std::string newer_version(const std::string& version = kVersion) {
  auto p = versions_detail::parts(version);
  return versions_detail::text({p[0], p[1] + 1, 0});
}

// A release before it: "1.1.1" -> "1.1.0", "1.2.0" -> "1.1.9", "2.0.0" -> "1.9.9".
inline std::string older_version(const std::string& version = kVersion) {
  auto p = versions_detail::parts(version);
  if (p[2] > 0) return versions_detail::text({p[0], p[1], p[2] - 1});
  if (p[1] > 0) return versions_detail::text({p[0], p[1] - 1, 9});
  if (p[0] > 0) return versions_detail::text({p[0] - 1, 9, 9});
  throw std::invalid_argument("no release comes before " + version);
}

}  // namespace testsupport
