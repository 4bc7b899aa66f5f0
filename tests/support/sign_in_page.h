// Test support: what a browser finds in the panel's sign-in page.
#pragma once
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

namespace testsupport {

// The link the panel handed its opener: the target itself, or, for a sign-in page (an
// absolute path), the link the page forwards to. Empty when the page holds none.
inline std::string opened_link(const std::string& target) {
  if (!target.starts_with('/')) return target;
  std::ifstream in(target, std::ios::binary);
  const std::string page(std::istreambuf_iterator<char>(in), {});
  static const std::regex refresh(R"re(<meta http-equiv="refresh" content="0;url=(http://[^"]+)">)re");
  std::smatch m;
  return std::regex_search(page, m, refresh) ? m[1].str() : std::string();
}

}  // namespace testsupport
