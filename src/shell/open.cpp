#include "shell/open.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "platform/process/process.h"
#include "shell/headless.h"
#include "util/os_error.h"

// The module's bytes, linked into the program file by the build; absent (null) in
// programs built without it, such as the tests.
extern "C" {
extern const char tavrelunequenvale_desktop_module_start[] __attribute__((weak));
extern const char tavrelunequenvale_desktop_module_end[] __attribute__((weak));
}

namespace shell {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "tavrelunequenvale_lib::shell";

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// Loads the module from an anonymous in-memory file, so the program stays one file and
// nothing on disk can be swapped in between.
OpenDesktopShell load_module() {
  const char* start = tavrelunequenvale_desktop_module_start;
  const char* end = tavrelunequenvale_desktop_module_end;
  if (!start || !end || end <= start) return nullptr;
  const int fd = ::memfd_create("tavrelunequenvale-desktop", MFD_CLOEXEC);
  if (fd < 0) {
    logging::warn(kTarget, "desktop shell unavailable", {{"error", util::last_os_error()}});
    return nullptr;
  }
  for (const char* p = start; p < end;) {
    const ssize_t n = ::write(fd, p, static_cast<std::size_t>(end - p));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logging::warn(kTarget, "desktop shell unavailable", {{"error", util::last_os_error()}});
      ::close(fd);
      return nullptr;
    }
    p += n;
  }
  // The module stays loaded for the rest of the run; the descriptor is not needed after.
  void* handle = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!handle) {
    logging::warn(kTarget, "desktop shell unavailable", {{"error", std::string(::dlerror())}});
    return nullptr;
  }
  return reinterpret_cast<OpenDesktopShell>(::dlsym(handle, kDesktopShellEntry));
}

}  // namespace

// GTK probes the display's OpenGL visuals when it opens it, which loads the whole GL driver
// (with a software renderer, LLVM) into a process that draws nothing with GL: the window
// is a web view, and WebKit keeps a GL display of its own. Without the probe a program
// living in the tray never maps the driver.
void prepare_desktop_environment() {
  if (display_named()) platform::process::set_for_this_process("GDK_GL", "disable");
}

std::unique_ptr<Shell> open_shell(ShellHooks hooks) {
  if (display_named())
    if (OpenDesktopShell open = load_module())
      if (Shell* desktop = open(&hooks)) return std::unique_ptr<Shell>(desktop);
  return std::make_unique<HeadlessShell>(std::move(hooks.allow_exit));
}

asio::awaitable<std::optional<std::string>> pick_folder(Shell& shell) {
  auto start = [&shell](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    shell.pick_folder([h](std::optional<std::string> picked) {
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, picked = std::move(picked)]() mutable { (*h)(std::move(picked)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::string>)>(
      std::move(start), asio::use_awaitable);
}

}  // namespace shell
