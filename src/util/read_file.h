// The one routine through which the program reads a whole file.
//
//   auto text = util::read_file(dir / "installed.json", kRecordLimit);
//   if (!text) return std::nullopt;  // text.error().kind says why, .text says it to a person
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace util {

enum class ReadFailure {
  missing,      // nothing of that name
  not_regular,  // a folder, a FIFO, a device, a socket
  too_large,    // more than the caller's limit
  unreadable,   // opening or reading failed: access denied, an I/O error
};

struct ReadError {
  ReadFailure kind = ReadFailure::unreadable;
  std::string text;  // "open {}: {}", "{} is not a regular file", "{} is larger than {} bytes", "read {}: {}"
  std::string head;  // too_large with keep_head: the first `limit` bytes
};

struct ReadOptions {
  bool keep_head = false;  // over the limit, still hand back what fits
};

// Reads at most `limit` bytes of a regular file. The descriptor is close-on-exec from its
// creation and opened non-blocking, so a FIFO in the file's place fails at once instead of
// waiting for a writer. Never throws.
[[nodiscard]] std::expected<std::string, ReadError> read_file(const std::filesystem::path& path, std::size_t limit,
                                                              ReadOptions options = {}) noexcept;

}  // namespace util
