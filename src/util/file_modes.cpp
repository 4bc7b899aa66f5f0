#include "util/file_modes.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir's mode passes through the umask; the folder just made gets its mode set again,
// through a descriptor, so a link swapped in meanwhile is not followed.
std::error_code set_mode(const std::filesystem::path& folder, mode_t mode) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  const bool ok = ::fchmod(fd, mode) == 0;
  const auto ec = ok ? std::error_code() : last_error();
  ::close(fd);
  return ec;
}

}  // namespace

std::error_code create_folders(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  if (errno != ENOENT) return last_error();
  if (const auto parent = folder.parent_path(); parent != folder)
    if (auto ec = create_folders(parent, mode)) return ec;
  if (::mkdir(folder.c_str(), mode) != 0) {
    // Made by someone else in the meantime (another thread of ours, most likely).
    if (errno == EEXIST && is_folder(folder)) return {};
    return last_error();
  }
  return set_mode(folder, mode);
}

int open_for_writing(const std::filesystem::path& file, mode_t mode) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // An existing file keeps its old mode on open, and a new one lost the umask's bits.
  if (::fchmod(fd, mode) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace util
