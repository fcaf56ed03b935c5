#pragma once

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace qm::viewer {

// Runs `body` on a thread nobody waits for: it owns everything it uses and ends by itself.
// A process that cannot start a thread cannot go on, so that ends it.
template <typename Body>
void run_detached(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

}  // namespace qm::viewer
