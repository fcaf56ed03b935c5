#pragma once

#include <cstdint>

namespace qm::bench {

// Heap allocations made through operator new by every thread of the benchmark process so far.
std::uint64_t allocations();

}  // namespace qm::bench
