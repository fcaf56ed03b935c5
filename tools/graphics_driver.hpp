#pragma once

namespace qm::testing {

// Keeps the OpenGL driver's libraries loaded until the test program ends. The driver
// keeps a few small allocations for the life of the process; once it is unloaded at
// window close the leak checker can no longer tell whose they are.
void keep_graphics_driver_loaded();

}  // namespace qm::testing
