#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/screen/pixel_format.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::video {

// H.264 encoder for screen pictures (libx264: ultrafast, zerolatency, no B-frames, a fixed
// number of slice threads). Made for one fixed size; `encode` takes RGB pictures at any
// size and scales them to it. Each call gives the frame of the picture just given, framed
// as a payload (see payload.hpp) whose parameter-set block is present in the first frame
// and afterwards only when the parameter sets change.
//
// Used by one thread at a time; may move between threads.
class Encoder {
 public:
  // The slice threads each encoder uses (chosen from bench/video_bench.cpp).
  static constexpr int kThreads = 4;

  // "video needs even sides" unless both sides are even and non-zero. `threads` is there
  // for measuring; everything else uses the default.
  static Result<Encoder> create(std::uint32_t width, std::uint32_t height, int threads = kThreads);
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // The average bitrate to aim for, changed while running; 0 or less means no cap of ours.
  // Nothing happens when the value equals the one last set.
  void set_bitrate(std::int32_t bits_per_second);

  // Encodes one picture of `width` × `height` RGB pixels (3 bytes each, rows packed):
  // "wrong picture size" when the bytes do not match. Nothing when the encoder dropped the
  // picture.
  Result<std::optional<Bytes>> encode(ByteView rgb, std::uint32_t width, std::uint32_t height);

  // Rows [y, y + height) of a picture, y even, packed: RGB like `encode`'s, or 4 bytes a
  // pixel whose fourth is not looked at.
  struct Rows {
    std::uint32_t y = 0;
    std::uint32_t height = 0;
    ByteView pixels;
    screen::PixelFormat format = screen::PixelFormat::Rgb;
  };
  // The same picture given as bands of rows; rows not given keep the pixels of the last
  // picture of the same size (the first picture of a size must be given whole), so a
  // picture that changed in a few bands is converted only there.
  Result<std::optional<Bytes>> encode_rows(std::uint32_t width, std::uint32_t height,
                                           std::span<const Rows> rows);
  // The same without the payload framing: the frame's NAL units alone, for a caller that
  // frames one encoding for several receivers, each of which needs block() once it changed.
  Result<std::optional<Bytes>> encode_sample(std::uint32_t width, std::uint32_t height,
                                             std::span<const Rows> rows);
  // The parameter-set block of the frames given from now on.
  const Bytes& block() const;
  // The next frame given is a key frame, which a receiver can start decoding from.
  void force_key();

  std::uint32_t width() const;
  std::uint32_t height() const;

 private:
  struct State;
  explicit Encoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qm::video
