#include "platform/memory/allocator.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace qm::memory {

void settle_allocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A sanitizer brings its own allocator; there these change nothing.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    ::mallopt(M_ARENA_MAX,
              static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)));
  });
}

void give_back() {
  // One trim at a time: each locks the arenas in turn, and when many sessions end together
  // their trims would queue up behind one another. A call made while a trim runs is served
  // by one more trim after it, which sees what that caller freed.
  static std::atomic<unsigned> asked{0};
  if (asked.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  unsigned served = 1;
  while (true) {
    ::malloc_trim(0);
    if (asked.compare_exchange_strong(served, 0, std::memory_order_acq_rel)) return;
  }
}

}  // namespace qm::memory
