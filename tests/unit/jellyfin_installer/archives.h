// Builds tar.xz and zip archives with arbitrary (hostile) entries for the extraction tests.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace test_archives {

// Names and targets reach the archive uncleaned, so a test can write "../x" or "/opt/x". The order
// of entries matters too, since a link can change where a later name leads.
struct Entry {
  enum Kind { file, folder, symlink, hardlink };
  std::string name;
  Kind kind = file;
  std::string content;  // file data, or the link's target
  mode_t mode = 0644;
};

inline Entry reg(std::string name, std::string data, mode_t mode = 0644) {
  return {std::move(name), Entry::file, std::move(data), mode};
}
inline Entry dir(std::string name, mode_t mode = 0755) { return {std::move(name), Entry::folder, "", mode}; }
inline Entry sym(std::string name, std::string target) {
  return {std::move(name), Entry::symlink, std::move(target), 0777};
}
// The target is a path from the top of the archive, as in hard("data/b", "data/a"), while sym()
// takes one relative to the link, as in sym("data/c", "a").
inline Entry hard(std::string name, std::string target) {
  return {std::move(name), Entry::hardlink, std::move(target), 0644};
}

enum class Format { tar_xz, tar_xz_multi_block, zip, zip_encrypted };

// libarchive's codes fall as they get worse, so warnings pass and only failed or fatal results
// throw.
inline void check(int r, archive* a) {
  if (r < ARCHIVE_WARN)
    throw std::runtime_error(archive_error_string(a) ? archive_error_string(a) : "archive write failed");
}

inline void make_archive(const std::filesystem::path& path, const std::vector<Entry>& entries, Format format) {
  archive* a = archive_write_new();
  if (format == Format::zip || format == Format::zip_encrypted) {
    check(archive_write_set_format_zip(a), a);
    if (format == Format::zip_encrypted) {
      check(archive_write_set_format_option(a, "zip", "encryption", "zipcrypt"), a);
      check(archive_write_set_passphrase(a, "secret"), a);
    }
  } else {
    check(archive_write_set_format_pax_restricted(a), a);
    check(archive_write_add_filter_xz(a), a);
    check(archive_write_set_filter_option(a, "xz", "compression-level", "0"), a);
    // With several threads the xz encoder splits its output into separate blocks, which a reader
    // has to join again.
    if (format == Format::tar_xz_multi_block) check(archive_write_set_filter_option(a, "xz", "threads", "4"), a);
  }
  // Format, filter and options must be set before this call, which starts the output.
  check(archive_write_open_filename(a, path.c_str()), a);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case Entry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The header carries the size and is written ahead of the data, so it must be known here.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      // A hard link is a regular entry that names its target; no data follows, hence size 0.
      case Entry::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    archive_entry_set_perm(entry, e.mode);
    check(archive_write_header(a, entry), a);
    // The write returns a byte count or a negative value, so a failure is passed to check() as a
    // fatal code.
    if (e.kind == Entry::file && !e.content.empty())
      if (archive_write_data(a, e.content.data(), e.content.size()) < 0) check(ARCHIVE_FATAL, a);
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive, such as a zip's central directory, so it can fail too.
  check(archive_write_close(a), a);
  archive_write_free(a);
}

}  // namespace test_archives
