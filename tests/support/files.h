// Test support: a private temporary folder per test, and reading back what was written.
#pragma once
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

// <tmp>/<prefix>-<pid>-<test name>, fresh at the start and gone at the end.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix)
      : path(std::filesystem::temp_directory_path() /
             (prefix + "-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The permission bits of the entry itself (a link is not followed), or nothing.
inline std::optional<mode_t> mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

// While it lives, no file of this process may grow past `bytes`: the system itself then
// refuses a write (EFBIG), which folder permissions cannot do for root.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*handler_)(int);
};

// What can stand where the program expects one of its files, and cannot be read as one.
enum class Unreadable {
  folder,
  fifo,       // opened blocking, it would wait for a writer for ever
  io_error,   // a link to /proc/self/mem: a regular file whose first read fails with EIO
  too_large,  // a sparse file of the given size
};

struct UnreadableCase {
  const char* why;
  Unreadable kind;
};

inline constexpr UnreadableCase kUnreadableCases[] = {
    {"a folder in its place", Unreadable::folder},
    {"a FIFO in its place", Unreadable::fifo},
    {"an I/O error on reading", Unreadable::io_error},
    {"larger than its limit", Unreadable::too_large},
};

// Replaces whatever is at `p` by the unreadable kind; `size` is the too_large file's size.
inline void make_unreadable(const std::filesystem::path& p, Unreadable kind, std::uintmax_t size) {
  std::filesystem::remove_all(p);
  switch (kind) {
    case Unreadable::folder:
      std::filesystem::create_directories(p);
      break;
    case Unreadable::fifo:
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      break;
    case Unreadable::io_error:
      std::filesystem::create_symlink("/proc/self/mem", p);
      break;
    case Unreadable::too_large:
      std::ofstream(p, std::ios::binary) << "{";
      std::filesystem::resize_file(p, size);
      break;
  }
}

}  // namespace testsupport
