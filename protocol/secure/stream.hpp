#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::secure {

using Clock = std::chrono::steady_clock;

// The reading end of a byte stream beneath the secure channel (a TCP socket in the program;
// the platform layer implements it). One thread reads.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Reads between 1 and into.size() bytes, or 0 at the end of the stream. Fails on an I/O
  // error or when the deadline passes.
  virtual Result<std::size_t> read_some(std::span<std::uint8_t> into) = 0;
  // Every later read fails with a time-out once this moment passes; nullopt clears it.
  virtual void set_deadline(std::optional<Clock::time_point> deadline) = 0;
  // Ends the connection in both directions, waking a reader or writer blocked on it.
  virtual void close() = 0;
};

// The writing end of a byte stream. One thread writes.
class WriteStream {
 public:
  virtual ~WriteStream() = default;
  // Hands all of `bytes` to the stream, or fails (part may have been written).
  virtual Result<void> write_all(ByteView bytes) = 0;
  virtual void close() = 0;
};

// Exactly into.size() bytes; the stream's end before that is the error "connection closed".
Result<void> read_exact(ReadStream& stream, std::span<std::uint8_t> into);

}  // namespace qm::secure
