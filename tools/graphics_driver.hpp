#pragma once

namespace qm::testing {

// Readies the process for windows in tests: SDL on the X server, Mesa's software renderer
// drawing on the calling thread (no helper threads to outlive a test), and the OpenGL
// driver's libraries kept loaded until the program ends. The driver keeps a few small
// allocations for the life of the process; once it is unloaded at window close the leak
// checker can no longer tell whose they are.
void prepare_test_graphics();

}  // namespace qm::testing
