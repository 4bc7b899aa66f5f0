#include "util/atomic_write.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fd.h"
#include "util/os_error.h"
#include "util/random.h"
#include "util/text.h"

namespace util {
namespace {

std::string shown(const std::filesystem::path& p) { return p.string(); }

std::filesystem::path folder_of(const std::filesystem::path& parent) { return parent.empty() ? "." : parent; }

void sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder_of(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

// A name nobody can have prepared: whatever sits at "<name>.tmp" is left alone.
std::filesystem::path temporary_path(const std::filesystem::path& target) {
  const auto name = target.filename().string();
  const auto base = (name.empty() || !is_valid_utf8(name)) ? std::string() : name;
  return target.parent_path() / fmt::format("{}.{}.tmp", base, random_hex(8));
}

// An unnamed file in `folder`, or -1 where the file system (or the kernel) has none.
int open_unnamed(const std::filesystem::path& folder, mode_t mode) {
  return ::open(folder_of(folder).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

// Gives the unnamed file its temporary name; linkat fails rather than replace anything.
bool name_unnamed(int fd, const std::filesystem::path& tmp) {
  if (::linkat(fd, "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) == 0) return true;
  // AT_EMPTY_PATH needs a capability ordinary users lack; the descriptor's /proc link does not.
  const auto self = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes, mode_t mode,
                                           const std::filesystem::path& tmp) {
  const auto failed = [&] { return std::unexpected(fmt::format("write {}: {}", shown(tmp), last_os_error())); };
  // open() leaves out the umask's bits; the file must carry exactly `mode`.
  if (::fchmod(fd, mode) != 0) return failed();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (n == 0) return std::unexpected(fmt::format("write {}: failed to write whole buffer", shown(tmp)));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failed();
  return {};
}

// Writes the temporary file at `tmp`; on failure nothing of it is left.
std::expected<void, std::string> write_temporary(const std::filesystem::path& tmp, std::string_view bytes, mode_t mode,
                                                 detail::TempFile how) {
  if (how == detail::TempFile::unnamed_first) {
    Fd unnamed(open_unnamed(tmp.parent_path(), mode));
    if (unnamed) {
      if (auto written = write_all(unnamed.get(), bytes, mode, tmp); !written) return written;
      if (name_unnamed(unnamed.get(), tmp)) return {};
      // No way to name it here (no /proc, say): write a named one instead.
    }
  }
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return std::unexpected(fmt::format("write {}: {}", shown(tmp), last_os_error()));
  if (auto written = write_all(out.get(), bytes, mode, tmp); !written) {
    ::unlink(tmp.c_str());
    return written;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              mode_t mode) {
  return detail::write_atomic(target, bytes, mode, detail::TempFile::unnamed_first);
}

std::expected<void, std::string> detail::write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                      mode_t mode, TempFile how) {
  const auto parent = target.parent_path();
  if (auto ec = create_folders(parent))
    return std::unexpected(fmt::format("create {}: {}", shown(parent), os_error_text(ec)));

  const auto tmp = temporary_path(target);
  if (auto written = write_temporary(tmp, bytes, mode, how); !written) return written;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto error = fmt::format("rename to {}: {}", shown(target), last_os_error());
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  }
  sync_folder(parent);
  return {};
}

}  // namespace util
