#include "platform/autostart/autostart.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "util/atomic_write.h"
#include "util/os_error.h"
#include "util/read_file.h"
#include "util/text.h"

namespace autostart {
namespace {

namespace fs = std::filesystem;

// Read once, at the first look at the entry during start-up: once a package upgrade has
// replaced the file, the link names it "(deleted)".
const std::string& own_executable() {
  static const std::string exe = [] {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }();
  return exe;
}

// The Exec key's quoting: the path in double quotes, with the reserved characters
// escaped, and "%" doubled since Exec expands field codes.
std::string quote_exec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";  // the string-level escape of the backslash that quotes the character
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

fs::path entry_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : "") / ".config";
  }
  return base / "autostart" / "com.tavrelune.quenvale.desktop";
}

namespace {

struct EntryState {
  bool enabled = false;
  std::string exec;  // the Exec value as written
};

EntryState read_entry() {
  EntryState state;
  // Our entry is a few lines; a bigger file in its place is not one we wrote.
  constexpr std::size_t kLimit = 64 << 10;
  const auto text = util::read_file(entry_path(), kLimit);
  if (!text) return state;
  bool in_entry = false, exec_ok = false, off = false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view l = util::trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      in_entry = l == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = util::trim(l.substr(0, eq));
    const auto value = util::trim(l.substr(eq + 1));
    if (key == "Exec") {
      exec_ok = value.ends_with(" --minimized");
      state.exec = value;
    } else if (key == "Hidden" && value == "true")
      off = true;
    else if (key == "X-GNOME-Autostart-enabled" && value == "false")
      off = true;
  }
  state.enabled = exec_ok && !off;
  return state;
}

std::string exec_line(const std::string& exe) { return quote_exec(exe) + " --minimized"; }

}  // namespace

bool is_enabled() { return read_entry().enabled; }

std::expected<void, std::string> follow_program_file() {
  const EntryState state = read_entry();
  const std::string& exe = own_executable();
  if (!state.enabled || exe.empty() || state.exec == exec_line(exe)) return {};
  if (auto written = set_enabled(true); !written) return std::unexpected(written.error());
  return {};
}

std::expected<bool, std::string> set_enabled(bool enabled, const fs::path& program) {
  const fs::path entry = entry_path();
  if (enabled) {
    const std::string exe = program.empty() ? own_executable() : program.string();
    if (exe.empty()) return std::unexpected(std::string("could not find the program file"));
    const std::string text = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=TavreluneQuenvale\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec_line(exe));
    if (auto written = util::write_atomic(entry, text); !written) return std::unexpected(written.error());
  } else {
    std::error_code ec;
    fs::remove(entry, ec);
    if (ec) return std::unexpected(fmt::format("remove {}: {}", entry.string(), util::os_error_text(ec)));
  }
  return is_enabled();
}

}  // namespace autostart
