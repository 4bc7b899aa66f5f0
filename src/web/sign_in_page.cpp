// The sign-in link reaches a desktop browser inside a file, never on a command line: any
// account can read a process's arguments, and the link signs in whoever opens it first.
// The file lives in the program's own runtime folder, readable by this account alone.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "util/atomic_write.h"
#include "util/os_error.h"
#include "util/random.h"
#include "web/detail/state.h"

namespace web::detail {

std::string sign_in_page(std::string_view link) {
  // The link is built here of digits and hexadecimal only, so it needs no escaping.
  return fmt::format(
      "<!doctype html><meta charset=utf-8><title>TavreluneQuenvale</title>"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">"
      "<body style=\"font-family:system-ui;background:#0E1116;color:#E6E9EF;padding:3em\">"
      "<p><a style=\"color:inherit\" href=\"{0}\">Open the control panel</a></p>",
      link);
}

std::filesystem::path new_sign_in_page_path(const std::filesystem::path& folder) {
  return folder / fmt::format("sign-in-{}.html", util::random_hex(8));
}

std::expected<void, std::string> write_sign_in_page(const std::filesystem::path& page, std::string_view link) {
  const auto folder = page.parent_path();
  if (auto ec = util::create_folders(folder); ec)
    return std::unexpected(fmt::format("create {}: {}", folder.string(), util::os_error_text(ec)));
  // The folder must be this account's alone, or another one could read or swap the page.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(fmt::format("inspect {}: {}", folder.string(), util::last_os_error()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("{} is not a folder private to this account", folder.string()));
  return util::write_atomic(page, sign_in_page(link), util::kSecretFileMode);
}

void remove_sign_in_page(const std::filesystem::path& page) {
  if (page.empty()) return;
  std::error_code ignored;  // already gone is what we want
  std::filesystem::remove(page, ignored);
}

}  // namespace web::detail
