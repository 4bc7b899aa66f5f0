#include "util/atomic_write.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include "util/os_error.h"
#include "util/text.h"

namespace util {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() { if (fd >= 0) ::close(fd); }
};

std::string shown(const std::filesystem::path& p) { return p.string(); }

void sync_folder(const std::filesystem::path& folder) {
  Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace

std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes, mode_t mode) {
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", shown(parent), os_error_text(ec)));
  }

  const auto name = target.filename().string();
  const auto tmp_name = (name.empty() || !is_valid_utf8(name)) ? std::string(".tmp") : name + ".tmp";
  const auto tmp = parent / tmp_name;

  {
    Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (out.fd < 0) return std::unexpected(fmt::format("write {}: {}", shown(tmp), last_os_error()));
    // A reused temporary file keeps its old mode; the final mode must be ours.
    ::fchmod(out.fd, mode);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("write {}: {}", shown(tmp), last_os_error()));
      }
      if (n == 0) return std::unexpected(fmt::format("write {}: failed to write whole buffer", shown(tmp)));
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(out.fd) != 0)
      return std::unexpected(fmt::format("write {}: {}", shown(tmp), last_os_error()));
  }

  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return std::unexpected(fmt::format("rename to {}: {}", shown(target), last_os_error()));
  sync_folder(parent);
  return {};
}

}  // namespace util
