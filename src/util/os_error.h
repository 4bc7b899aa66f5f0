// The one way an operating-system error becomes user-visible text.
#pragma once
#include <string>
#include <system_error>

namespace util {

// "<system message> (os error N)"
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);
// The text of the current errno.
std::string last_os_error();

}  // namespace util
