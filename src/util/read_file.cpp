/*
 * Reads a whole regular file into a string, up to a byte limit, and reports failures as ReadError
 * values. read_file wraps read_open, which opens the path, checks the open descriptor and then
 * reads until the end or one byte past the limit. That extra byte is how an oversized file is
 * recognised.
 */
#include "util/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include <fmt/format.h>

#include "util/fd.h"
#include "util/os_error.h"

namespace util {
namespace {

ReadError failure(ReadFailure kind, std::string text) { return ReadError{kind, std::move(text), {}}; }

// With keep, the error carries the first bytes of the file, cut to limit because the buffer may
// hold one more.
ReadError too_large(const std::filesystem::path& path, std::size_t limit, std::string head, bool keep) {
  if (keep)
    head.resize(std::min(head.size(), limit));
  else
    head.clear();
  return ReadError{ReadFailure::too_large, fmt::format("{} is larger than {} bytes", path.string(), limit),
                   std::move(head)};
}

std::expected<std::string, ReadError> read_open(const std::filesystem::path& path, std::size_t limit,
                                                ReadOptions options) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the fstat check then turns
  // it away as not regular.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // Saved at once, because building the message may change errno.
    const int e = errno;
    if (e == ENOENT)
      return std::unexpected(
          failure(ReadFailure::missing, fmt::format("open {}: {}", path.string(), os_error_text(e))));
    return std::unexpected(
        failure(ReadFailure::unreadable, fmt::format("open {}: {}", path.string(), os_error_text(e))));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(
        failure(ReadFailure::unreadable, fmt::format("read {}: {}", path.string(), last_os_error())));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(failure(ReadFailure::not_regular, fmt::format("{} is not a regular file", path.string())));
  const auto size = static_cast<std::size_t>(st.st_size);
  // Refuses early only when no head is wanted; otherwise the file must still be read to fill it.
  if (size > limit && !options.keep_head) return std::unexpected(too_large(path, limit, {}, false));

  // The size is only a hint (the file may grow while we read, or be a /proc file that says
  // 0): read until the end, but never more than one byte past the limit.
  std::string out;
  out.resize(std::min(size, limit) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have > limit) return std::unexpected(too_large(path, limit, std::move(out), options.keep_head));
      // Always leaves room, since a read of zero bytes would look like the end of the file. With
      // limit 10000 and a size of 0 the buffer grows 1, 4096, 8192, 10001.
      out.resize(std::min(limit + 1, std::max<std::size_t>(have * 2, 4096)));
    }
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          failure(ReadFailure::unreadable, fmt::format("read {}: {}", path.string(), last_os_error())));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) return std::unexpected(too_large(path, limit, std::move(out), options.keep_head));
  out.resize(have);
  return out;
}

}  // namespace

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path, std::size_t limit,
                                                ReadOptions options) noexcept {
  try {
    return read_open(path, limit, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(failure(ReadFailure::unreadable, fmt::format("read {}: out of memory", path.string())));
  }
}

}  // namespace util
