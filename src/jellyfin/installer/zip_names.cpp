/*
 * Collects from a zip archive's central directory the entry names that contain a NUL byte, each
 * cut at its first one. The end record near the end of the file leads to the directory, which is
 * read whole and walked header by header. A directory that cannot be located or read gives an
 * empty set, not an error, and a header that does not fit ends the walk with the names gathered so
 * far.
 */
#include "jellyfin/installer/zip_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace jellyfin::installer {
namespace {

// Little-endian fields of the zip records.
std::uint64_t field(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  // The bytes 34 12 (hex) give 0x1234. The unsigned char cast stops sign extension, and callers
  // must make sure that at + width stays within `bytes`.
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

std::optional<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    // pread may return fewer bytes than asked, hence the loop; end of file before `size` bytes
    // counts as failure. It leaves the descriptor's file position alone.
    const ssize_t n = ::pread(fd, out.data() + have, size - have, static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  return out;
}

struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The end record sits in the last 64 KiB + 22 bytes; a Zip64 archive points further on.
std::optional<Directory> find_directory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // The end record is 22 bytes plus a comment of up to 65535. In a 100,000-byte file the tail
  // starts at 34,443.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 65535 + 22);
  auto tail = read_at(fd, file_size - tail_size, tail_size);
  if (!tail) return std::nullopt;
  const auto end = tail->rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > tail->size()) return std::nullopt;
  Directory d{field(*tail, end + 16, 4), field(*tail, end + 12, 4)};
  // All ones in either field means that the real value is in the Zip64 end record.
  if (d.offset != 0xFFFFFFFF && d.size != 0xFFFFFFFF) return d;
  // The 20-byte Zip64 locator sits directly before the end record and holds the Zip64 record's
  // file offset at byte 8.
  if (end < 20 || tail->compare(end - 20, 4, std::string_view("PK\x06\x07", 4)) != 0) return std::nullopt;
  auto zip64 = read_at(fd, field(*tail, end - 20 + 8, 8), 56);
  if (!zip64 || zip64->compare(0, 4, std::string_view("PK\x06\x06", 4)) != 0) return std::nullopt;
  return Directory{field(*zip64, 48, 8), field(*zip64, 40, 8)};
}

}  // namespace

std::set<std::string> zip_names_cut_at_nul(int fd) {
  // Jellyfin's own archive lists a few thousand names; a directory past this is refused by
  // not looking, and then nothing is cut.
  constexpr std::uint64_t kDirectoryLimit = 64 << 20;
  std::set<std::string> cut;
  const auto dir = find_directory(fd);
  if (!dir || dir->size > kDirectoryLimit) return cut;
  const auto bytes = read_at(fd, dir->offset, static_cast<std::size_t>(dir->size));
  if (!bytes) return cut;
  const std::string_view all(*bytes);
  for (std::size_t at = 0; at + 46 <= all.size() && all.compare(at, 4, std::string_view("PK\x01\x02", 4)) == 0;) {
    const auto name_size = field(all, at + 28, 2);
    const auto rest = name_size + field(all, at + 30, 2) + field(all, at + 32, 2);
    if (at + 46 + name_size > all.size()) break;
    const auto name = all.substr(at + 46, name_size);
    if (const auto nul = name.find('\0'); nul != std::string_view::npos) cut.emplace(name.substr(0, nul));
    // Skips the 46 fixed bytes plus name, extra field and comment: lengths 10, 4 and 0 move on by
    // 60.
    at += 46 + rest;
  }
  return cut;
}

}  // namespace jellyfin::installer
