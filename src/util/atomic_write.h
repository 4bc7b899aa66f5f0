// The one routine through which the program writes a whole file.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace util {

// Writes `bytes` to "<name>.tmp" beside `target` (created with `mode`), syncs it, renames
// it over the target and syncs the folder, so a reader sees the old or the new content.
// Errors: "create {}: {}", "write {}: {}", "rename to {}: {}".
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes, mode_t mode = 0644);

// Mode for files that hold secrets or keys.
inline constexpr mode_t kSecretFileMode = 0600;

}  // namespace util
