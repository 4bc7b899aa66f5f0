// The modes of what the program creates, set explicitly: the umask it was started with
// neither opens them to others nor takes bits the program needs.
//
//   if (auto ec = util::create_folders(dirs.log); ec) return std::unexpected(util::os_error_text(ec));
//   int fd = util::open_for_writing(part);   // 0644, no link followed at its place
#pragma once
#include <filesystem>
#include <system_error>
#include <sys/types.h>

namespace util {

inline constexpr mode_t kFolderMode = 0700;      // every folder the program makes
inline constexpr mode_t kSecretFileMode = 0600;  // files holding secrets or keys
inline constexpr mode_t kFileMode = 0644;        // every other file

// Creates `folder` and each missing ancestor with exactly `mode`; folders that already
// exist keep theirs. An existing folder is no error; the result is the system's error.
std::error_code create_folders(const std::filesystem::path& folder, mode_t mode = kFolderMode);

// Opens `file` for writing, created or emptied, with exactly `mode`; a link in its place
// is refused rather than followed. The descriptor (close-on-exec), or -1 with errno set.
int open_for_writing(const std::filesystem::path& file, mode_t mode = kFileMode);

}  // namespace util
