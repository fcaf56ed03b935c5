/*
 * Sets environment variables and loads libraries, so it has to run before SDL or the OpenGL driver
 * first looks at them.
 */
#include "tools/graphics_driver.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <initializer_list>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libGLX_mesa.so\n"
         "leak:swrast_dri.so\n"
         "leak:libglapi.so\n"
         "leak:libLLVM\n";
}

namespace qm::testing {

void prepare_test_graphics() {
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  // Overwrite is 0 here, so a value already in the environment stays.
  setenv("LP_NUM_THREADS", "0", 0);
  for (const char* name :
       {"libGLX_mesa.so.0", "libglapi.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    // Deliberately never closed.
    dlopen(name, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

}  // namespace qm::testing
