// What the window's page brought into the process is handed back once the page is gone;
// what the program itself runs is not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/gtk/page_memory.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = 8 << 20;

// Resident KiB of this process's mappings of `file`, from /proc/self/smaps.
long resident_kib(const fs::path& file) {
  std::ifstream smaps("/proc/self/smaps");
  long total = 0;
  bool ours = false;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(' ') > line.find('-')) {
      ours = line.ends_with(" " + file.string());
      continue;
    }
    if (ours && line.starts_with("Rss:")) total += std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return total;
}

// A file on disk (a file in memory has no copy to read its pages back from), mapped
// read-only and read through, as a library's code is once it has run.
struct ReadMapping {
  explicit ReadMapping(const fs::path& path) : path(path) {
    std::ofstream(path, std::ios::binary) << std::string(kSize, 'x');
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::fsync(fd);  // written back, as a library file is: dirty pages are not handed back
    data = static_cast<const char*>(::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0));
    ::close(fd);
    volatile char sum = 0;
    for (std::size_t i = 0; i < kSize; i += 4096) sum = static_cast<char>(sum + data[i]);
  }
  ~ReadMapping() { ::munmap(const_cast<char*>(data), kSize); }
  fs::path path;
  const char* data = nullptr;
};

// Linux 5.4 and later page out on request; an older kernel refuses, and nothing is handed back.
bool kernel_pages_out() {
  void* probe = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const bool ok = ::madvise(probe, 4096, 21 /* MADV_PAGEOUT */) == 0;
  ::munmap(probe, 4096);
  return ok;
}

TEST(PageMemory, HandsBackFilesMappedSinceTheShellStartedButNotTheProgramsOwn) {
  if (!kernel_pages_out()) GTEST_SKIP() << "this kernel does not page out on request";
  // The build folder is on disk; the temporary folder may be in memory.
  const char* build = std::getenv("TQ_BINARY_DIR");
  const fs::path folder = fs::path(build ? build : fs::current_path().string()) / "page-memory-test";
  fs::create_directories(folder);
  const fs::path program = fs::read_symlink("/proc/self/exe");

  const shell::gtk::PageMemory memory;
  ReadMapping later(folder / "brought-in-by-the-page");
  ASSERT_NE(later.data, MAP_FAILED);
  const long later_before = resident_kib(later.path);
  const long program_before = resident_kib(program);
  ASSERT_GE(later_before, static_cast<long>(kSize / 1024) * 9 / 10) << "the mapping was read through";
  ASSERT_GT(program_before, 0);

  EXPECT_GE(memory.hand_back(), kSize);

  EXPECT_LT(resident_kib(later.path), later_before / 10) << "pages of a file mapped since are handed back";
  EXPECT_GE(resident_kib(program), program_before / 2) << "the program's own code stays resident";
  // Handed back is not lost: the pages read back from the file.
  for (std::size_t i = 0; i < kSize; i += 4096) ASSERT_EQ(later.data[i], 'x');
  fs::remove_all(folder);
}

}  // namespace
