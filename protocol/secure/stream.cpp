/*
 * Loops over short reads until the buffer is full; an empty buffer succeeds without touching the
 * stream.
 */
#include "protocol/secure/stream.hpp"

namespace qm::secure {

Result<void> read_exact(ReadStream& stream, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    QM_TRY_ASSIGN(const std::size_t got, stream.read_some(into));
    if (got == 0) return fail("connection closed");
    into = into.subspan(got);
  }
  return {};
}

}  // namespace qm::secure
