// What a released page leaves behind in this process. A library cannot be unloaded, so
// once the web view and WebKit's processes are gone, the code of WebKit, GTK and the GL
// driver WebKit opened stays mapped, and resident, although nothing runs it until a page
// is made again. Handing back pages those libraries' pages (clean copies of their files,
// read again on next use) and the allocator's free memory to the system.
//
//   PageMemory memory;       // at the shell's start: what the program had mapped before it
//   ...                      // a page is made and released again
//   memory.hand_back();      // after WebKit's processes have ended
#pragma once
#include <cstdint>
#include <set>
#include <utility>

namespace shell::gtk {

class PageMemory {
 public:
  PageMemory();

  // Pages out every read-only mapping of a file the program did not have mapped before the
  // desktop shell came in. Pages another process also maps stay where they are.
  // Returns the bytes of the ranges asked for.
  std::uint64_t hand_back() const;

 private:
  using FileId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  std::set<FileId> program_files_;
};

}  // namespace shell::gtk
