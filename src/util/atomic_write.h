// The one routine through which the program writes a whole file.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/file_modes.h"

namespace util {

// Writes `bytes` to a new temporary file beside `target` (with exactly `mode`), syncs it,
// renames it over the target and syncs the folder, so a reader sees the old or the new
// content. Missing folders on the way are made 0700. The temporary file is always a fresh
// one (unnamed until complete where the file system allows, else "<name>.<random>.tmp"
// made exclusively), so a link or a file planted beside the target is never written
// through; a failed write removes it again.
// Errors: "create {}: {}", "write {}: {}", "rename to {}: {}".
[[nodiscard]] std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes, mode_t mode = kFileMode);

namespace detail {
// How the temporary file comes to be: unnamed first (O_TMPFILE, named by a link once
// written), or named and created exclusively. `write_atomic` tries the first and falls
// back to the second; tests drive each one.
enum class TempFile { unnamed_first, named };
[[nodiscard]] std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              mode_t mode, TempFile how);
}  // namespace detail

}  // namespace util
