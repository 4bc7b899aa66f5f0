// Archive extraction. Every write goes through descriptors opened relative to the
// destination with O_NOFOLLOW, so no entry can write through a link that an earlier entry
// (or anything else) placed in the tree; link entries are checked against the tree as it
// stands, and once more when the whole archive is out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "jellyfin/installer/installer.h"
#include "jellyfin/installer/zip_names.h"
#include "util/fd.h"
#include "util/file_modes.h"
#include "util/os_error.h"

namespace jellyfin::installer {
namespace {

namespace fs = std::filesystem;
using Components = std::vector<std::string>;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kDecodeBuffer = 64 * 1024;
// Ends the walk in resolves_inside when links form a cycle, such as a -> b and b -> a: the 41st
// link met makes it refuse the target.
constexpr int kMaxLinkHops = 40;

using util::Fd;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// Joins the first `count` components: {a, b, c} with a count of 2 gives "a/b", and a count of 0
// gives an empty string.
std::string join(const Components& c, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < c.size(); ++i) {
    if (i) out += '/';
    out += c[i];
  }
  return out;
}
std::string join(const Components& c) { return join(c, c.size()); }

// Matches exactly two characters, so "C:" is a drive prefix and "C:x" is not.
bool is_drive_prefix(std::string_view c) {
  return c.size() == 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

// Empty pieces are kept: "/a//b" gives "", "a", "", "b", and an empty text gives one empty piece.
// The callers drop them, and clean() relies on the first piece keeping its place when it looks for
// a drive prefix.
Components split(std::string_view text, std::string_view separators) {
  Components out;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const auto end = text.find_first_of(separators, begin);
    const auto piece = text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return out;
}

// A failure while placing an entry: either the destination would be left, or the system
// refused something.
struct PlaceError {
  // When set, a link was found where a folder was needed, and `error` stays 0. Otherwise `error`
  // holds the errno value.
  bool outside = false;
  int error = 0;
};

// The destination folder and the rules for writing below it.
class Destination {
 public:
  // The folder is created if missing and then held open. open_dir and resolves_inside start from
  // this descriptor instead of looking the path up again.
  static std::expected<Destination, std::string> open(const fs::path& dest) {
    if (auto ec = util::create_folders(dest)) return std::unexpected(util::os_error_text(ec));
    Fd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(util::last_os_error());
    return Destination(dest, std::move(fd));
  }

  const fs::path& path() const { return path_; }
  // A path for messages and for reading links back at the end of a tar. Writes do not use it; they
  // go through the descriptors from open_dir.
  fs::path target(const Components& c) const { return path_ / join(c); }

  // Opens the folder at `c` (the destination itself when empty), creating missing ones.
  // A link anywhere on the way counts as leaving the destination.
  std::expected<Fd, PlaceError> open_dir(const Components& c, std::size_t count, bool create) const {
    // Works on a duplicate, so that each step can replace and close `current` while root_ stays
    // open. `count` must not exceed c.size(): callers pass c.size() - 1 for the parent folder and
    // c.size() for the folder itself.
    Fd current(util::duplicate(root_.get()));
    if (!current) return std::unexpected(PlaceError{false, errno});
    for (std::size_t i = 0; i < count; ++i) {
      const char* name = c[i].c_str();
      int fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        // EEXIST is accepted because something else may have created the name in the meantime; the
        // second openat refuses a link just as the first did. `made` limits the mode change to
        // folders created here, so existing ones keep theirs.
        const bool made = ::mkdirat(current.get(), name, util::kFolderMode) == 0;
        if (!made && errno != EEXIST) return std::unexpected(PlaceError{false, errno});
        fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // mkdirat's mode passed through the umask; a folder entry of the archive sets its own later.
        if (made && fd >= 0) ::fchmod(fd, util::kFolderMode);
      }
      if (fd < 0) {
        // Saved before fstatat can overwrite it. The errno of the failed open does not reliably
        // tell a link from a plain file, so the entry itself is examined: a link means leaving the
        // destination, anything else is an ordinary system error.
        const int e = errno;
        struct stat st {};
        if (::fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return std::unexpected(PlaceError{true, 0});
        return std::unexpected(PlaceError{false, e});
      }
      current = Fd(fd);
    }
    return current;
  }

  // Makes room for a new non-folder entry called `name`: an existing file or link is
  // removed (so nothing is written through it), a folder is an error.
  static std::expected<void, PlaceError> clear_slot(int parent, const char* name) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(PlaceError{false, errno});
    }
    if (S_ISDIR(st.st_mode)) return std::unexpected(PlaceError{false, EISDIR});
    // The name is removed instead of the file being truncated. A hard link entry may have given
    // the same file a second name, and truncating would change the contents under both.
    if (::unlinkat(parent, name, 0) != 0) return std::unexpected(PlaceError{false, errno});
    return {};
  }

  // Whether `target`, read as a link in the folder `from`, resolves inside the destination
  // with the tree as it stands now: every link met on the way is expanded, and the walk
  // may never climb above the destination or jump to an absolute path.
  bool resolves_inside(Components from, std::string_view target) const {
    // From the folder {lib}, "../bin/x" drops lib and ends at {bin, x}, which is inside. "../../x"
    // drops lib and then finds nothing left to drop, so it is refused.
    if (target.starts_with('/')) return false;
    std::deque<std::string> todo;
    for (auto& c : split(target, "/")) todo.push_back(std::move(c));
    int hops = 0;
    while (!todo.empty()) {
      std::string c = std::move(todo.front());
      todo.pop_front();
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (from.empty()) return false;
        from.pop_back();
        continue;
      }
      from.push_back(c);
      // Links pushed earlier in this walk were already replaced by what they point to, so the name
      // just added is the one whose link status is in question.
      const std::string rel = join(from);
      char buf[4096];
      const ssize_t n = ::readlinkat(root_.get(), rel.c_str(), buf, sizeof buf);
      if (n < 0) continue;  // not a link (or not there): an ordinary component
      if (++hops > kMaxLinkHops) return false;
      // A link's text is relative to the folder that holds it, so the link's own name is taken off
      // before its parts are followed.
      from.pop_back();
      const std::string_view link(buf, static_cast<std::size_t>(n));
      // A result that fills the buffer may have been cut short, and a partial target cannot be
      // judged, so it is refused like an absolute one.
      if (link.starts_with('/') || static_cast<std::size_t>(n) == sizeof buf) return false;
      auto parts = split(link, "/");
      // Pushed in reverse so that they come out in order, ahead of what was still waiting: a link
      // "a/b" met with "x" left to do gives a, b, x.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(std::move(*it));
    }
    return true;
  }

 private:
  Destination(fs::path p, Fd fd) : path_(std::move(p)), root_(std::move(fd)) {}
  fs::path path_;
  Fd root_;
};

// Writes at an explicit offset, so gaps between blocks become holes that read as zeros. A short
// write carries on behind what was written: after 60 of 100 bytes, 40 remain at offset + 60. The
// error is the errno value.
std::expected<void, int> write_all_at(int fd, const void* data, std::size_t size, off_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

// libarchive returns null when it cannot convert the stored name to the current locale, so the
// UTF-8 form is tried next. That can be null as well, and the callers test for it. The two
// functions below work the same way for link targets.
const char* entry_path(archive_entry* e) {
  if (const char* p = archive_entry_pathname(e)) return p;
  return archive_entry_pathname_utf8(e);
}

const char* entry_symlink(archive_entry* e) {
  if (const char* p = archive_entry_symlink(e)) return p;
  return archive_entry_symlink_utf8(e);
}

// For an ordinary entry the result is null, and that is how `unpack` tells hard links from the
// rest.
const char* entry_hardlink(archive_entry* e) {
  if (const char* p = archive_entry_hardlink(e)) return p;
  return archive_entry_hardlink_utf8(e);
}

// Folder permissions as archived, but always open to the owner, so later entries and the
// clean-up of a failed installation can work inside.
mode_t folder_mode(archive_entry* e) { return (archive_entry_perm(e) & 0777) | S_IRWXU; }

// ---- xz ------------------------------------------------------------------------------

const char* lzma_text(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR:
      return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR:
      return "memory usage limit reached";
    case LZMA_FORMAT_ERROR:
      return "file format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "unsupported compression options";
    case LZMA_DATA_ERROR:
      return "compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return "unexpected end of input";
    case LZMA_UNSUPPORTED_CHECK:
      return "unsupported integrity check";
    default:
      return "internal error";
  }
}

// The xz stream of the archive file, decoded on as many threads as the file's blocks allow.
class XzReader {
 public:
  // The descriptor is borrowed: it must stay open while decoding runs, and its owner closes it.
  explicit XzReader(int fd) : fd_(fd), in_(kReadBuffer), out_(kDecodeBuffer) {}
  ~XzReader() { lzma_end(&stream_); }

  lzma_ret init() {
    lzma_mt mt{};
    mt.flags = 0;  // one stream, nothing after it is read
    mt.threads = lzma_cputhreads();
    // Zero means that the number of processors is unknown, but the decoder needs at least one
    // thread.
    if (mt.threads == 0) mt.threads = 1;
    mt.timeout = 0;
    // A soft limit: above a quarter of the physical memory, 2 GiB on a machine with 8, the decoder
    // uses fewer threads instead of failing. Zero means that the memory size is unknown, and then
    // the limit is lifted.
    mt.memlimit_threading = lzma_physmem() / 4;
    if (mt.memlimit_threading == 0) mt.memlimit_threading = UINT64_MAX;
    mt.memlimit_stop = UINT64_MAX;  // no limit on what decoding needs
    return lzma_stream_decoder_mt(&stream_, &mt);
  }

  // The callback has to be a plain function, so the reader travels as the client data pointer
  // given to archive_read_open.
  static la_ssize_t read(archive* a, void* self, const void** buffer) {
    return static_cast<XzReader*>(self)->next(a, buffer);
  }

 private:
  // Returns the number of decoded bytes, 0 at the end and -1 on an error whose text is set on the
  // archive. The block lies in out_, which the next call overwrites.
  la_ssize_t next(archive* a, const void** buffer) {
    if (done_) return 0;
    stream_.next_out = out_.data();
    stream_.avail_out = out_.size();
    // Goes on until at least one byte has come out. The decoder may take input without producing
    // any output, and returning 0 then would tell libarchive that the data had ended.
    while (stream_.avail_out == out_.size()) {
      lzma_action action = LZMA_RUN;
      // The buffer is refilled only when the decoder has used all of it, because next_in points
      // into in_ and a refill would overwrite unread bytes.
      if (stream_.avail_in == 0 && !eof_) {
        ssize_t n;
        do {
          n = ::read(fd_, in_.data(), in_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          archive_set_error(a, errno, "%s", util::last_os_error().c_str());
          return -1;
        }
        eof_ = n == 0;
        stream_.next_in = in_.data();
        stream_.avail_in = static_cast<std::size_t>(n);
      }
      // Tells the decoder that no more input will come. A file that was cut off then ends in
      // LZMA_BUF_ERROR, "unexpected end of input", instead of looping without end.
      if (eof_ && stream_.avail_in == 0) action = LZMA_FINISH;
      const lzma_ret r = lzma_code(&stream_, action);
      if (r == LZMA_STREAM_END) {
        // Bytes decoded in this same call are still returned; the next call reports the end
        // through done_.
        done_ = true;
        break;
      }
      if (r != LZMA_OK) {
        archive_set_error(a, -1, "xz: %s", lzma_text(r));
        return -1;
      }
    }
    *buffer = out_.data();
    return static_cast<la_ssize_t>(out_.size() - stream_.avail_out);
  }

  int fd_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  // The file has no more bytes. This is kept apart from done_, since the decoder can still hold
  // output when its input has run out.
  bool eof_ = false;
  bool done_ = false;
};

// ---- tar -----------------------------------------------------------------------------

class TarUnpacker {
 public:
  TarUnpacker(archive* a, const Destination& dest) : a_(a), dest_(dest) {}

  std::expected<void, std::string> run() {
    for (;;) {
      archive_entry* entry = nullptr;
      int r;
      do {
        r = archive_read_next_header(a_, &entry);
      } while (r == ARCHIVE_RETRY);
      if (r == ARCHIVE_EOF) break;
      // libarchive's codes get lower as they get worse, so a value below ARCHIVE_WARN means that
      // the entry or the archive failed, while a mere warning lets the entry through.
      if (r < ARCHIVE_WARN) return fail(archive_error_string(a_));
      if (auto done = unpack(entry); !done) return done;
    }
    // A later entry may have turned an earlier link's way into an escape; look again.
    for (const auto& [where, name] : links_) {
      // For example, a link to "p/q/../../x" in the top folder passes while p/q does not exist. If
      // p/q later becomes a link to "..", the same text climbs above the destination, and this
      // second look refuses it.
      Components full = where;
      full.push_back(name);
      char buf[4096];
      const ssize_t n = ::readlink(dest_.target(full).c_str(), buf, sizeof buf);
      if (n < 0) continue;  // replaced by a file since
      if (!dest_.resolves_inside(where, std::string_view(buf, static_cast<std::size_t>(n)))) return link_outside(full);
    }
    return {};
  }

 private:
  static std::expected<void, std::string> fail(const char* description) {
    return std::unexpected(fmt::format("tar: {}", description ? description : "unknown error"));
  }
  std::expected<void, std::string> outside() const {
    return std::unexpected(fmt::format("tar: trying to unpack outside of destination path: {}", dest_.path().string()));
  }
  std::expected<void, std::string> link_outside(const Components& c) const {
    return std::unexpected(fmt::format("tar: link `{}` points outside of destination path: {}",
                                       dest_.target(c).string(), dest_.path().string()));
  }
  std::expected<void, std::string> failed(const Components& c, int error) const {
    return std::unexpected(
        fmt::format("tar: failed to unpack `{}`: {}", dest_.target(c).string(), util::os_error_text(error)));
  }
  std::expected<void, std::string> placed(const PlaceError& e, const Components& c) const {
    return e.outside ? outside() : failed(c, e.error);
  }

  // Drive prefix, root and "." are dropped; ".." anywhere means the entry is skipped.
  static std::optional<Components> clean(std::string_view name) {
    // "./lib/a" and "/lib/a" both give {lib, a}, and "C:/a" gives {a}. "a/../b" is skipped
    // although it would stay inside. An entry for the top folder, "./", gives an empty list, which
    // `unpack` skips as well.
    Components out;
    auto parts = split(name, "/");
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto& c = parts[i];
      if (i == 0 && is_drive_prefix(c)) continue;
      if (c.empty() || c == ".") continue;
      if (c == "..") return std::nullopt;
      out.push_back(c);
    }
    return out;
  }

  std::expected<void, std::string> unpack(archive_entry* e) {
    const char* raw = entry_path(e);
    if (!raw)
      return fail(fmt::format("invalid path in entry header: {}",
                              archive_error_string(a_) ? archive_error_string(a_) : "undecodable name")
                      .c_str());
    auto comps = clean(raw);
    if (!comps || comps->empty()) return skip_data();
    const Components& c = *comps;

    // Here `c` has at least one component, so c.size() - 1 cannot wrap around. Parent folders are
    // created even when the archive has no entries for them.
    auto parent = dest_.open_dir(c, c.size() - 1, true);
    if (!parent) return placed(parent.error(), c);

    // Tested before the file type, because a hard link entry can also present itself as a regular
    // file and would then be unpacked without its contents.
    if (const char* hard = entry_hardlink(e)) return hard_link(e, c, parent->get(), hard);
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR: {
        // The folder may already exist, created for an earlier entry or by an earlier folder
        // entry; it is then reused and takes this entry's permissions.
        auto dir = dest_.open_dir(c, c.size(), true);
        if (!dir) return placed(dir.error(), c);
        ::fchmod(dir->get(), folder_mode(e));
        return {};
      }
      case AE_IFREG:
        return file(e, c, parent->get());
      case AE_IFLNK:
        return symlink(e, c, parent->get());
      default:
        return skip_data();  // devices, fifos and sockets have no place in an installation
    }
  }

  std::expected<void, std::string> skip_data() {
    if (archive_read_data_skip(a_) < ARCHIVE_WARN) return fail(archive_error_string(a_));
    return {};
  }

  std::expected<void, std::string> file(archive_entry* e, const Components& c, int parent) {
    const char* name = c.back().c_str();
    if (auto room = Destination::clear_slot(parent, name); !room) return placed(room.error(), c);
    // The file is open to its owner alone while it is being filled, and gets its archived
    // permissions at the end. The slot has just been cleared, so O_EXCL makes the call fail if
    // something has appeared there since.
    Fd out(::openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return failed(c, errno);
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a_, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return fail(archive_error_string(a_));
      if (auto w = write_all_at(out.get(), block, size, static_cast<off_t>(offset)); !w) return failed(c, w.error());
    }
    // A sparse file may end in a hole, for which no block arrives. With a declared size of 1000
    // and a last block ending at 600, the file is extended to 1000 with zeros. It is never
    // shortened here.
    if (archive_entry_size_is_set(e)) {
      struct stat st {};
      if (::fstat(out.get(), &st) == 0 && st.st_size < archive_entry_size(e) &&
          ::ftruncate(out.get(), archive_entry_size(e)) != 0)
        return failed(c, errno);
    }
    // Permission bits only: setuid, setgid and sticky bits are not restored, nor is the owner.
    if (::fchmod(out.get(), archive_entry_perm(e) & 0777) != 0) return failed(c, errno);
    // Set after all writes, since each write would move the modification time again. The access
    // time is left as it is.
    if (archive_entry_mtime_is_set(e)) {
      const timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
      ::futimens(out.get(), times);
    }
    return {};
  }

  std::expected<void, std::string> symlink(archive_entry* e, const Components& c, int parent) {
    const char* target = entry_symlink(e);
    if (!target) return fail(fmt::format("invalid link name in entry header: {}", join(c)).c_str());
    const Components where(c.begin(), c.end() - 1);
    // Checked before the slot is cleared, so a refused link does not remove what is already there.
    if (!dest_.resolves_inside(where, target)) return link_outside(c);
    const char* name = c.back().c_str();
    if (auto room = Destination::clear_slot(parent, name); !room) return placed(room.error(), c);
    if (::symlinkat(target, parent, name) != 0) return failed(c, errno);
    // Remembered for the second check in `run`, because entries that follow can change where this
    // link leads.
    links_.emplace_back(where, c.back());
    return skip_data();
  }

  std::expected<void, std::string> hard_link(archive_entry*, const Components& c, int parent, const char* target) {
    // The target is another entry of this archive: it must name a file inside.
    auto t = clean(target);
    // A target that cannot be cleaned is an error here, whereas an entry whose own name cannot be
    // cleaned is just skipped.
    if (!t || t->empty()) return link_outside(c);
    // Nothing is created for the target: it must already have been unpacked, so a missing folder
    // is a failure.
    auto t_parent = dest_.open_dir(*t, t->size() - 1, false);
    if (!t_parent) return t_parent.error().outside ? link_outside(c) : failed(c, t_parent.error().error);
    struct stat st {};
    if (::fstatat(t_parent->get(), t->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(c, errno);
    // Only regular files may be linked. The status was taken without following links, so a
    // symbolic link as the target is refused even when it leads to a file.
    if (!S_ISREG(st.st_mode)) return link_outside(c);
    const char* name = c.back().c_str();
    if (auto room = Destination::clear_slot(parent, name); !room) return placed(room.error(), c);
    if (::linkat(t_parent->get(), t->back().c_str(), parent, name, 0) != 0) return failed(c, errno);
    return skip_data();
  }

  archive* a_;
  const Destination& dest_;
  // Folder and name of each symbolic link created, in archive order. A name that was written twice
  // as a link appears twice.
  std::vector<std::pair<Components, std::string>> links_;
};

std::expected<void, std::string> extract_tar_xz(int fd, const Destination& dest) {
  // Declared before the archive so that it is destroyed after it: the archive holds a pointer to
  // this reader and calls it for data.
  XzReader xz(fd);
  if (const lzma_ret r = xz.init(); r != LZMA_OK) return std::unexpected(fmt::format("tar: xz: {}", lzma_text(r)));
  ArchivePtr a(archive_read_new());
  if (!a) return std::unexpected("tar: cannot allocate memory");
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &xz, nullptr, &XzReader::read, nullptr) != ARCHIVE_OK)
    return std::unexpected(
        fmt::format("tar: {}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot read archive"));
  return TarUnpacker(a.get(), dest).run();
}

// ---- zip -----------------------------------------------------------------------------

std::expected<void, std::string> zip_fail(archive* a) {
  const char* d = archive_error_string(a);
  return std::unexpected(fmt::format("zip: {}", d ? d : "unknown error"));
}

// Names that start at a root or a drive, or climb above the top, are skipped.
std::optional<Components> zip_components(std::string_view name) {
  // Stricter than the tar rules on roots, since such names are skipped instead of stripped, but
  // ".." is resolved: "a/../b" gives {b}, while "../b" is skipped. Backslashes separate components
  // too. The drive test looks at the first two characters alone, so "C:x" is skipped as well.
  if (name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
  if (name.size() >= 2 && is_drive_prefix(name.substr(0, 2))) return std::nullopt;
  Components out;
  for (auto& c : split(name, "/\\")) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::expected<void, std::string> extract_zip(int fd, const Destination& dest) {
  const auto cut_at_nul = zip_names_cut_at_nul(fd);
  ArchivePtr a(archive_read_new());
  if (!a) return std::unexpected("zip: cannot allocate memory");
  // This reader works from the directory at the end of the zip, so the descriptor must allow
  // seeking.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd, kReadBuffer) != ARCHIVE_OK) return zip_fail(a.get());
  for (;;) {
    archive_entry* e = nullptr;
    int r;
    do {
      r = archive_read_next_header(a.get(), &e);
    } while (r == ARCHIVE_RETRY);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return zip_fail(a.get());
    const char* raw = entry_path(e);
    if (!raw) return zip_fail(a.get());
    const std::string_view name(raw);
    // libarchive hands the name over as a C string, which cannot show whether the stored name went
    // on past a NUL. Names listed by zip_names_cut_at_nul are therefore left out. This and the
    // other skips need no call for the data, as reading the next header passes over it.
    if (cut_at_nul.contains(std::string(name))) continue;
    auto comps = zip_components(name);
    if (!comps) continue;
    const Components& c = *comps;

    const auto os_error = [](const PlaceError& p) {
      // zip errors carry only the system's text, so a link met on the way is reported as ELOOP.
      return std::unexpected(util::os_error_text(p.outside ? ELOOP : p.error));
    };
    // The empty case has to be handled here: a name such as "a/.." reduces to no components, and
    // c.size() - 1 below would wrap around. For it, open_dir just opens the destination.
    // Permissions stored for folders are not applied, unlike in a tar.
    if (name.ends_with('/') || name.ends_with('\\') || c.empty()) {
      auto dir = dest.open_dir(c, c.size(), true);
      if (!dir) return os_error(dir.error());
      continue;
    }
    auto parent = dest.open_dir(c, c.size() - 1, true);
    if (!parent) return os_error(parent.error());
    const char* file_name = c.back().c_str();
    if (auto room = Destination::clear_slot(parent->get(), file_name); !room) return os_error(room.error());
    Fd out(::openat(parent->get(), file_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return std::unexpected(util::last_os_error());
    if (archive_entry_filetype(e) == AE_IFLNK) {
      // A link entry is kept as a plain file holding the link's text.
      const char* text = entry_symlink(e);
      // A missing link text is treated as empty and leaves an empty file.
      const std::string_view t = text ? text : "";
      if (auto w = write_all_at(out.get(), t.data(), t.size(), 0); !w)
        return std::unexpected(util::os_error_text(w.error()));
      continue;
    }
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int rr = archive_read_data_block(a.get(), &block, &size, &offset);
      if (rr == ARCHIVE_EOF) break;
      // The reader reports a CRC-32 mismatch as a mere warning; the data is wrong all the same.
      if (rr != ARCHIVE_OK) return zip_fail(a.get());
      if (auto w = write_all_at(out.get(), block, size, static_cast<off_t>(offset)); !w)
        return std::unexpected(util::os_error_text(w.error()));
    }
    // A mode of 0 is taken to mean that the archive stores no permissions, and the file then keeps
    // the 0644, less the umask, that it was created with.
    if (const auto perm = archive_entry_perm(e) & 0777; perm != 0) ::fchmod(out.get(), perm);
  }
}

}  // namespace

// The destination is created before the archive is opened and the format is looked at, so even a
// failed call can leave a folder behind, with whatever was unpacked by then. Removing it is up to
// the caller. The format must be exactly "tar.xz" or "zip"; the file's extension plays no part.
std::expected<void, std::string> extract(const fs::path& archive_path, std::string_view format, const fs::path& dest) {
  auto destination = Destination::open(dest);
  if (!destination) return std::unexpected(destination.error());
  Fd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(util::last_os_error());
  if (format == "tar.xz") return extract_tar_xz(file.get(), *destination);
  if (format == "zip") return extract_zip(file.get(), *destination);
  return std::unexpected(fmt::format("unsupported archive format {}", format));
}

}  // namespace jellyfin::installer
