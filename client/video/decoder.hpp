#pragma once

#include <cstdint>
#include <memory>

#include "client/video/picture.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::video {

// H.264 decoder for the agent's frame payloads (libavcodec: low delay, slice threads only,
// so that every payload gives its picture at once). A payload with a parameter-set block
// starts a new stream; the others continue it. Pictures come out as packed BGRA (or RGBA
// when asked) at the size the frame header announced, scaled up when the video was sent
// smaller.
//
// Its input comes from the network: every size is bounded before anything is allocated.
// Used by one thread at a time; may move between threads.
class Decoder {
 public:
  Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // Decodes one whole payload of a frame announced as `width` × `height`.
  Result<Picture> decode(ByteView payload, std::uint32_t width, std::uint32_t height,
                         PixelOrder order = PixelOrder::Bgra);

  // The largest picture accepted, per side and in all.
  static constexpr std::uint32_t kMaxSide = 16384;
  static constexpr std::uint64_t kMaxPixels = 40'000'000;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm::video
