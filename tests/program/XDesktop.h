#pragma once

#include <xcb/xcb.h>

#include <QImage>
#include <QRect>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/program/ChildProcess.h"

namespace program_testing {

// A desktop of its own for one test: an X server in memory (Xvfb, 1280×800) with the Openbox window manager,
// and a connection to it that reads what the X server knows: the window manager's stacking order of the
// windows, their places and properties, and the screen's pixels. Everything it started ends with it.
class XDesktop {
 public:
  // Starts both and waits until the window manager manages the screen; Ready() tells whether that worked.
  explicit XDesktop(const std::filesystem::path& folder);
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool Ready() const { return connection_ != nullptr && managed_; }
  // The DISPLAY value for programs on this desktop.
  const std::string& Display() const { return display_; }

  // The managed windows from the bottom of the stack to its top (_NET_CLIENT_LIST_STACKING).
  std::vector<xcb_window_t> Stacking();
  // Those of a process (_NET_WM_PID), bottom to top.
  std::vector<xcb_window_t> WindowsOf(pid_t pid);
  std::string Title(xcb_window_t window);
  // Where the window's client area is on the screen.
  QRect Geometry(xcb_window_t window);
  bool HasIcon(xcb_window_t window);
  xcb_window_t TransientFor(xcb_window_t window);
  // The window that has the keyboard: where keys typed now go.
  xcb_window_t InputFocus();
  // Whether the window's program answers the window manager's "are you alive" ping within `bound`: the answer
  // comes from its UI thread.
  bool AnswersPing(xcb_window_t window, std::chrono::milliseconds bound);
  // Asks the window manager to close the window, as its close button does.
  void RequestClose(xcb_window_t window);
  QImage Screenshot();

 private:
  xcb_atom_t Atom(const char* name);
  std::vector<std::uint32_t> Cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
  xcb_window_t Root() const;

  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> windowManager_;
  std::string display_;
  xcb_connection_t* connection_ = nullptr;
  bool managed_ = false;
  std::uint32_t pingSerial_ = 1000;
};

}  // namespace program_testing
