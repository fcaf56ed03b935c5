#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client/connection/picture.hpp"
#include "client/connection/services.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::connection {

// The largest frame side accepted.
inline constexpr std::uint32_t MAX_FRAME_SIDE = 8192;
// The most strips of a JPEG frame.
inline constexpr std::size_t MAX_JPEG_STRIPS = 64;

// One strip of a frame with its bytes (a view into the message).
struct StripBytes {
  Strip strip;
  ByteView bytes;
};

// Decodes the JPEG strips of a frame of `width` × `height`, one thread per strip, into
// pictures in strip order. Before any is decoded, every strip's JPEG header must give
// exactly `width` × the strip's height, every strip must lie inside the frame, and the
// strips together may not hold more rows than the frame ("strip doesn't fit"), so that
// a frame never costs more memory than its own picture.
Result<std::vector<Picture>> decode(const std::vector<StripBytes>& strips, std::uint32_t width,
                                    std::uint32_t height, PixelOrder order = PixelOrder::Bgra);

// One band of a decoded video picture, sharing its buffer.
Result<Picture> strip_picture(const Strip& strip, std::uint32_t width, std::uint32_t height,
                              const std::shared_ptr<const Bytes>& frame);

// The pictures of one frame message: the header's limits, then its JPEG strips or its
// video payload through `video`, decoded in `order`. Errors are the frame's ("bad size",
// "too many strips", "truncated strip", "strip doesn't fit", "video of another size", the
// decoders' texts).
Result<std::vector<Picture>> frame_pictures(const FrameHeader& header, ByteView payload,
                                            VideoDecoder& video,
                                            PixelOrder order = PixelOrder::Bgra);

}  // namespace qm::connection
