#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

#include "platform/window/window.hpp"

namespace qm::bench {

// A 1280x720 window on the X server without vsync, so frames are timed, not paced.
inline Result<std::unique_ptr<window::Window>> open_bench_window() {
  setenv("SDL_VIDEODRIVER", "x11", 0);
  // The OpenGL driver keeps a few allocations for the life of the process; kept loaded,
  // the leak checker can still name them.
  for (const char* name :
       {"libGLX_mesa.so.0", "libglapi.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(name, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
  window::Options options;
  options.width = 1280;
  options.height = 720;
  options.vsync = false;
  return window::Window::open(options);
}

}  // namespace qm::bench
