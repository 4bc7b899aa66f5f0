#include "shell/gtk/page_memory.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21  // Linux 5.4; older kernels refuse it and nothing is handed back
#endif

namespace shell::gtk {
namespace {

struct LoadedObject {
  std::string path;
  bool holds_this_code = false;
};

bool holds(const dl_phdr_info& info, std::uintptr_t address) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info.dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info.dlpi_addr + segment.p_vaddr;
    if (address >= start && address < start + segment.p_memsz) return true;
  }
  return false;
}

// The program's objects in load order: the program file first, then what it needs, then
// what was opened later (this shell's module and all it brought in).
std::vector<LoadedObject> loaded_objects() {
  std::vector<LoadedObject> objects;
  dl_iterate_phdr(
      +[](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto& list = *static_cast<std::vector<LoadedObject>*>(data);
        const char* name = info->dlpi_name;
        list.push_back({(name && *name) ? name : "/proc/self/exe",
                        holds(*info, reinterpret_cast<std::uintptr_t>(&loaded_objects))});
        return 0;
      },
      &objects);
  return objects;
}

}  // namespace

// The objects loaded before the one holding this code are the program's own. Where the
// shell is built into the program itself (tests), all that is loaded when it starts is.
PageMemory::PageMemory() {
  const auto objects = loaded_objects();
  std::size_t end = 0;
  while (end < objects.size() && !objects[end].holds_this_code) ++end;
  if (end == 0 || end == objects.size()) end = objects.size();
  for (std::size_t i = 0; i < end; ++i) {
    struct stat st {};
    if (::stat(objects[i].path.c_str(), &st) == 0) program_files_.emplace(st.st_dev, st.st_ino);
  }
}

std::uint64_t PageMemory::hand_back() const {
  ::malloc_trim(0);
  std::ifstream maps("/proc/self/maps");
  std::uint64_t asked = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0, inode = 0;
    unsigned major = 0, minor = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*x %x:%x %lu", &start, &end, perms, &major, &minor, &inode) != 6)
      continue;
    if (inode == 0 || perms[1] == 'w') continue;  // memory of its own, or written pages there is no file copy of
    if (program_files_.contains({makedev(major, minor), inode})) continue;
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) == 0) asked += end - start;
  }
  return asked;
}

}  // namespace shell::gtk
