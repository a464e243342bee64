/*
 * Starts an in-memory X server and a window manager as child processes, connects to the server
 * with XCB, and answers a test's questions about windows from their properties and from server
 * replies. The constructor works in order: a pipe brings back the display number Xvfb picked, a
 * connection is opened and set to hear structure changes on the root, then Openbox is started and
 * the root is polled until the window manager's check property appears. Every later query goes
 * through that one connection_, and each reply or event it returns is freed through Owned. Any
 * failed step ends the constructor early, so Ready() stays false.
 */
#include "tests/program/XDesktop.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "rtl/UniqueFd.h"

namespace program_testing {

namespace {

// XCB replies and events are malloc'ed by the library, so std::free is their deleter.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> Owned(T* reply) {
  return Reply<T>(reply, &std::free);
}

// Reads the display number that Xvfb writes once it accepts connections.
std::string ReadDisplayNumber(int fd, std::chrono::milliseconds bound) {
  // Collects bytes one at a time up to the newline; a timeout, end of file or read error gives an
  // empty string.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The wait is at least 1 ms, so a remainder of, say, 0.4 ms (cast to 0) does not turn poll
    // into a busy spin. A poll timeout or error just rechecks the deadline.
    if (::poll(&waiting, 1, int(std::max<long>(left.count(), 1))) <= 0) continue;
    char c;
    // A read of 0 means every write end is closed, e.g. Xvfb exited before naming a display.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return number;
    number += c;
  }
  return "";
}

}  // namespace

XDesktop::XDesktop(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "home");
  int pipeFds[2];
  // Without a pipe nothing is started and Ready() reports false.
  if (::pipe(pipeFds) != 0) return;
  rtl::UniqueFd displayRead(pipeFds[0]), displayWrite(pipeFds[1]);
  // The write end is inherited by Xvfb (no close-on-exec); it says there which display it took.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0",
                               "1280x800x24", "-nolisten", "tcp", "-noreset"},
      EnvironmentWith({}), (folder / "xvfb.log").string());
  // Dropping this process's copy of the write end lets the read see end of file if Xvfb dies,
  // instead of waiting out the full 30 s.
  displayWrite.Reset();
  const std::string number = ReadDisplayNumber(displayRead.Get(), std::chrono::seconds(30));
  displayRead.Reset();
  if (number.empty()) return;
  display_ = ":" + number;

  connection_ = xcb_connect(display_.c_str(), nullptr);
  // xcb_connect returns an object even on failure; it must still be disconnected, and the null
  // connection_ keeps the destructor from freeing it twice.
  if (xcb_connection_has_error(connection_)) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
    return;
  }
  // Programs answer pings by sending them back to the root window, to those that listen there for structure
  // changes; this connection is one of them.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection_, Root(), XCB_CW_EVENT_MASK, &mask);
  xcb_flush(connection_);

  windowManager_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                                     EnvironmentWith({{"DISPLAY", display_},
                                                      {"HOME", (folder / "home").string()},
                                                      {"XDG_CONFIG_HOME", (folder / "home").string()},
                                                      {"XDG_CACHE_HOME", (folder / "home").string()}}),
                                     (folder / "openbox.log").string());
  const xcb_atom_t check = Atom("_NET_SUPPORTING_WM_CHECK");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 50 ms for up to 30 s; on timeout managed_ stays false.
  while (!managed_ && std::chrono::steady_clock::now() < deadline) {
    managed_ = !Cardinals(Root(), check, XCB_ATOM_WINDOW).empty();
    if (!managed_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

XDesktop::~XDesktop() {
  // Teardown runs in reverse of start-up: connection, then Openbox, then Xvfb.
  if (connection_) xcb_disconnect(connection_);
  windowManager_.reset();
  server_.reset();
}

xcb_window_t XDesktop::Root() const {
  // Xvfb was given one screen, so the first root is the only one.
  return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

xcb_atom_t XDesktop::Atom(const char* name) {
  // only_if_exists is 0, so an unknown name is created rather than refused; a failed request gives
  // XCB_ATOM_NONE.
  auto reply = Owned(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::vector<std::uint32_t> XDesktop::Cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  auto reply = Owned(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1 << 20), nullptr));
  // A missing property, or one of 8- or 16-bit items, gives an empty vector.
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  // The value length is in bytes: 12 bytes give 3 values.
  return std::vector<std::uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

std::vector<xcb_window_t> XDesktop::Stacking() {
  return Cardinals(Root(), Atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
}

std::vector<xcb_window_t> XDesktop::WindowsOf(pid_t pid) {
  std::vector<xcb_window_t> windows;
  const xcb_atom_t pidAtom = Atom("_NET_WM_PID");
  for (xcb_window_t window : Stacking()) {
    const auto pids = Cardinals(window, pidAtom, XCB_ATOM_CARDINAL);
    // Windows without a _NET_WM_PID are skipped; the order stays that of Stacking().
    if (!pids.empty() && pid_t(pids[0]) == pid) windows.push_back(window);
  }
  return windows;
}

std::string XDesktop::Title(xcb_window_t window) {
  auto reply = Owned(xcb_get_property_reply(
      connection_,
      xcb_get_property(connection_, 0, window, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 0, 1024), nullptr));
  if (!reply) return "";
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     std::size_t(xcb_get_property_value_length(reply.get())));
}

QRect XDesktop::Geometry(xcb_window_t window) {
  // The size from get_geometry is paired with the window's origin translated to root coordinates;
  // either reply missing gives a null QRect.
  auto geometry = Owned(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
  auto place = Owned(xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, Root(), 0, 0), nullptr));
  if (!geometry || !place) return QRect();
  return QRect(place->dst_x, place->dst_y, geometry->width, geometry->height);
}

bool XDesktop::HasIcon(xcb_window_t window) {
  // Width, height, then that many pixels, for each size the program offers.
  const auto icon = Cardinals(window, Atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL);
  // Only the first size is checked: a 2×2 icon needs at least 2 + 4 = 6 values. The size_t cast
  // keeps the product from overflowing 32 bits.
  return icon.size() > 2 && icon[0] > 0 && icon[1] > 0 && icon.size() >= 2 + std::size_t(icon[0]) * icon[1];
}

xcb_window_t XDesktop::TransientFor(xcb_window_t window) {
  const auto parent = Cardinals(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
  return parent.empty() ? static_cast<xcb_window_t>(XCB_WINDOW_NONE) : parent[0];
}

xcb_window_t XDesktop::InputFocus() {
  auto reply = Owned(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  return reply ? reply->focus : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
}

bool XDesktop::AnswersPing(xcb_window_t window, std::chrono::milliseconds bound) {
  const xcb_atom_t protocols = Atom("WM_PROTOCOLS");
  const xcb_atom_t ping = Atom("_NET_WM_PING");
  // A fresh serial per call keeps a late answer to an earlier ping from counting.
  const std::uint32_t serial = ++pingSerial_;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = protocols;
  message.data.data32[0] = ping;
  message.data.data32[1] = serial;
  message.data.data32[2] = window;
  // An empty event mask delivers the message to the client that created the window.
  xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(connection_);

  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const auto owned = Owned(event);
      // Masking off 0x80 drops the flag that marks events sent by another client, which the echoed
      // ping carries. Events that are not the answer are read and dropped.
      if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
      const auto* answer = reinterpret_cast<const xcb_client_message_event_t*>(event);
      // The answer arrives through the root listening set up in the constructor, matched on every
      // field this call filled in.
      if (answer->type == protocols && answer->data.data32[0] == ping && answer->data.data32[1] == serial &&
          answer->data.data32[2] == window)
        return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
    ::poll(&readable, 1, int(left.count()));
  }
}

void XDesktop::RequestClose(xcb_window_t window) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = Atom("_NET_CLOSE_WINDOW");
  message.data.data32[0] = XCB_CURRENT_TIME;
  message.data.data32[1] = 2;  // from a pager or the like: as the operator's own request
  // Sent to the root with redirect and notify masks so that the window manager, which selects
  // redirect there, receives it.
  xcb_send_event(connection_, 0, Root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection_);
}

QImage XDesktop::Screenshot() {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  auto image =
      Owned(xcb_get_image_reply(connection_,
                                xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, Root(), 0, 0,
                                              screen->width_in_pixels, screen->height_in_pixels, ~0u),
                                nullptr));
  // Only depth 24 is understood; anything else gives a null QImage.
  if (!image || image->depth != 24) return QImage();
  // Depth 24 comes as 32 bits a pixel, in the byte order of QImage's RGB32 on this machine.
  return QImage(xcb_get_image_data(image.get()), screen->width_in_pixels, screen->height_in_pixels,
                QImage::Format_RGB32)
      .copy();
}

}  // namespace program_testing
