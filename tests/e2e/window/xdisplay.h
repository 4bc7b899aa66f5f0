// Test support for the window tests: a private Xvfb display, finding a program's window
// on it, and a screenshot of the whole screen.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/eventually.h"

namespace testsupport {

class Xvfb {
 public:
  static constexpr int kWidth = 1600, kHeight = 1000;

  // Nothing when Xvfb cannot run here. Xvfb picks a free display itself and tells its
  // number through a pipe, so two test runs can never share one.
  static std::unique_ptr<Xvfb> start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
      const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
      if (!::freopen("/dev/null", "w", stderr)) ::_exit(126);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return nullptr;
    }
    // The number arrives once the server is ready for clients; EOF means Xvfb ended.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    auto x = std::unique_ptr<Xvfb>(new Xvfb(pid, number.empty() ? -1 : std::stoi(number)));
    if (number.empty()) return nullptr;
    if (Display* d = XOpenDisplay(x->display().c_str())) {
      XCloseDisplay(d);
      return x;
    }
    return nullptr;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string display() const { return ":" + std::to_string(number_); }

 private:
  Xvfb(pid_t pid, int n) : pid_(pid), number_(n) {}
  pid_t pid_;
  int number_;
};

// Windows come and go while the tests look at them; a vanished one is no failure.
// A busy machine can refuse a connection for a moment; try for a few seconds.
inline Display* open_display(const std::string& name) {
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  Display* d = nullptr;
  eventually([&] { return (d = XOpenDisplay(name.c_str())) != nullptr; }, std::chrono::seconds(5));
  return d;
}

struct WindowInfo {
  Window id = 0;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
  std::string title;
};

inline std::optional<unsigned long> window_pid(Display* d, Window w) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
      !data)
    return std::nullopt;
  const unsigned long pid = count ? *reinterpret_cast<unsigned long*>(data) : 0;
  XFree(data);
  return pid;
}

// The top-level window of `pid` titled `title`, when it exists.
inline std::optional<WindowInfo> find_window(Display* d, pid_t pid, const std::string& title) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<WindowInfo> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    if (window_pid(d, children[i]) != static_cast<unsigned long>(pid)) continue;
    char* name = nullptr;
    if (!XFetchName(d, children[i], &name) || !name) continue;
    const std::string got = name;
    XFree(name);
    if (got != title) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a)) continue;
    WindowInfo info{children[i], a.map_state == IsViewable, a.x, a.y, a.width, a.height, got};
    found = info;
  }
  if (children) XFree(children);
  return found;
}

// Asks the window to close, as its close button does.
inline void request_close(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

// The share of the window's main area (right of the 220 px sidebar) painted in the card
// colour (#171B22): the Dashboard's cards appear only once the page holds a status.
inline double dashboard_card_share(Display* d, const WindowInfo& w) {
  const int left = 230;
  if (w.width <= left || w.height <= 0) return 0;
  XImage* img = XGetImage(d, w.id, left, 0, static_cast<unsigned>(w.width - left), static_cast<unsigned>(w.height),
                          AllPlanes, ZPixmap);
  if (!img) return 0;
  long cards = 0;
  for (int y = 0; y < img->height; y += 2)
    for (int x = 0; x < img->width; x += 2)
      if ((XGetPixel(img, x, y) & 0xffffff) == 0x171B22) ++cards;
  const double share = static_cast<double>(cards) / ((img->width / 2.0) * (img->height / 2.0));
  XDestroyImage(img);
  return share;
}

// Writes the whole screen as a PNG; returns the colour at (x, y) as 0xRRGGBB.
inline unsigned long screenshot(Display* d, const std::filesystem::path& file, int px, int py) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      reinterpret_cast<uint32_t*>(data + y * stride)[x] = static_cast<uint32_t>(XGetPixel(img, x, y) & 0xffffff);
  cairo_surface_mark_dirty(s);
  std::filesystem::create_directories(file.parent_path());
  cairo_surface_write_to_png(s, file.c_str());
  cairo_surface_destroy(s);
  const unsigned long at = XGetPixel(img, px, py) & 0xffffff;
  XDestroyImage(img);
  return at;
}

}  // namespace testsupport
