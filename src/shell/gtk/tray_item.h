// The tray icon on a Linux desktop: a StatusNotifierItem on the session bus with its menu
// exported over com.canonical.dbusmenu, both built from the plain tray model. Everything
// here runs on the GTK main thread.
#pragma once
#include <cairo.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tray/model.h"

namespace shell::gtk {

class TrayItem {
 public:
  struct Handlers {
    std::function<void(std::string_view id)> on_menu;  // a menu entry was chosen
    std::function<void()> on_activate;                 // the icon was clicked (left button)
    std::function<void()> on_registered;               // a tray host took the icon
  };

  TrayItem();
  ~TrayItem();
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  // Exports the item and its menu and registers with the desktop's tray whenever one
  // appears or restarts, trying again a few times when it refuses. `icon` is the drawn
  // picture (square ARGB32); it is copied.
  [[nodiscard]] std::expected<void, std::string> install(bool browser_enabled, cairo_surface_t* icon,
                                                         Handlers handlers);
  void update(const tray::TrayView& view);
  void set_checked(std::string_view id, bool checked);
  // Sends the last shown state once more: a tray host may have flipped a check mark on a
  // click whose change was then refused.
  void show_again();

  // A tray host has taken the icon: a hidden window can be brought back from it.
  bool host_present() const { return registered_; }
  // The session bus is there, so a tray host may still come.
  bool host_possible() const;
  // True while no host is there, so a closed window must stay reachable on screen; says
  // so in the log the first time.
  bool keep_window_on_screen();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> registered_{false};
  bool said_no_host_ = false;
};

}  // namespace shell::gtk
