#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qm::files {

// The largest chunk of a file in one message.
inline constexpr std::uint64_t CHUNK_SIZE = 49'152;
// The most chunks a sender keeps unconfirmed; it always may have one.
inline constexpr std::uint64_t MAX_WINDOW = 16;
// The largest file either side sends or takes (exactly 4 GiB is allowed).
inline constexpr std::uint64_t MAX_FILE_SIZE = 4'294'967'296;
// The longest name a received file is saved under, in bytes.
inline constexpr std::size_t MAX_NAME_BYTES = 180;
// A chunk confirmed faster than this lets the window grow.
inline constexpr std::chrono::milliseconds FAST_ROUND_TRIP{120};

}  // namespace qm::files
