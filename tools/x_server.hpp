#pragma once

// A private X server for tests that must own the whole screen: its own Xvfb, with the
// extensions capture uses, chosen display number, ended when the object goes. Header-only so
// that only the test programs that use it need xcb.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qm::testing {

class XServer {
 public:
  // Starts Xvfb with one screen of `width` × `height` and points DISPLAY at it.
  XServer(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {
        "Xvfb",       "-displayfd", fd,           "-screen", "0",          screen,
        "-nolisten",  "tcp",        "-noreset",   "-br",     "+extension", "RANDR",
        "+extension", "DAMAGE",     "+extension", "XFIXES",  "+extension", "MIT-SHM"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      pid_ = 0;
      close(fds[0]);
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 30'000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) return;
    const char* old = std::getenv("DISPLAY");
    if (old) old_display_ = old;
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
  }

  ~XServer() {
    stop();
    if (old_display_) {
      setenv("DISPLAY", old_display_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

  // Ends the server now (to test what clients see when it goes away).
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::string display_;
  std::optional<std::string> old_display_;
};

// Draws straight onto the root window of the X server in DISPLAY.
class XPainter {
 public:
  XPainter() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
  }
  ~XPainter() { xcb_disconnect(c_); }
  XPainter(const XPainter&) = delete;
  XPainter& operator=(const XPainter&) = delete;

  bool ok() const { return screen_ != nullptr; }

  // Maps a window of our own (not managed: override-redirect) and gives its id.
  xcb_window_t window(int x, int y, int width, int height) {
    xcb_window_t w = xcb_generate_id(c_);
    std::uint32_t values[] = {screen_->black_pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, w);
    sync();
    return w;
  }

  // Fills a rectangle with 0xRRGGBB (in `target`, by default the root window) and waits until
  // the server has done it.
  void fill(int x, int y, int width, int height, std::uint32_t rgb, xcb_window_t target = 0) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c_, target ? target : screen_->root, gc_, 1, &r);
    sync();
  }

  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

// Runs a command and gives its exit status (for xrandr and the like).
inline int run_command(const std::string& command) {
  return std::system(command.c_str());
}

}  // namespace qm::testing
