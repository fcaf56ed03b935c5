#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "agent/capture/changes.hpp"
#include "agent/capture/picture.hpp"
#include "platform/screen/pixel_format.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/result.hpp"

namespace qm::capture {

// The strips of one frame as JPEG: one record per strip and their bytes back to back.
struct Encoded {
  std::vector<Strip> strips;
  Bytes payload;
};

// Encodes strips of RGB pictures as independent baseline JPEG images in parallel on the
// process's work pool (WorkPool), one or two of them on the calling thread. Each pool thread
// keeps its compressor and buffer, and the encoder keeps its output buffers from one frame to
// the next. Used by one thread.
class StripEncoder {
 public:
  StripEncoder();
  ~StripEncoder();
  StripEncoder(StripEncoder&&) noexcept;
  StripEncoder& operator=(StripEncoder&&) noexcept;

  // Encodes `strips` of `picture` in the given order at `quality` (1 to 100; 0 counts as 1).
  // The first strip that fails, in order, gives the result's error. `out`'s buffers are reused.
  Result<void> encode(const Picture& picture, std::span<const StripRange> strips,
                      std::uint8_t quality, Encoded& out);

 private:
  struct Slot;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// Lays out strips and their JPEGs (in the same order) as one frame's records and payload.
// Fails when a JPEG's length does not fit 32 bits.
Result<void> lay_out(std::span<const StripRange> strips, std::span<const ByteView> jpegs,
                     Encoded& out);

// Encodes `height` packed rows of `width` pixels (RGB unless `format` says otherwise) as one
// JPEG into `out`, with the calling thread's compressor.
Result<void> encode_strip(const std::uint8_t* rows, std::uint32_t width, std::uint32_t height,
                          std::uint8_t quality, Bytes& out,
                          screen::PixelFormat format = screen::PixelFormat::Rgb);

// One-off form of StripEncoder::encode.
Result<Encoded> encode(const Picture& picture, std::span<const StripRange> strips,
                       std::uint8_t quality);

}  // namespace qm::capture
