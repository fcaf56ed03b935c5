#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "agent/capture/changes.hpp"
#include "agent/capture/encode.hpp"
#include "platform/screen/frame.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::capture {

// One strip of a shared picture: its rows as the capture gave them (4 bytes a pixel, in
// `format`), and its JPEG at each quality asked for so far, so that every viewer of the same
// picture gets the strip encoded once. A strip that did not change from one picture to the
// next is the same object in both.
class PictureStrip {
 public:
  PictureStrip(std::uint32_t width, std::uint32_t height, Bytes pixels, screen::PixelFormat format)
      : width_(width), height_(height), format_(format), pixels_(std::move(pixels)) {}
  PictureStrip(const PictureStrip&) = delete;
  PictureStrip& operator=(const PictureStrip&) = delete;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // width × 4 × height bytes.
  const Bytes& pixels() const { return pixels_; }
  screen::PixelFormat format() const { return format_; }

  // The strip's JPEG at `quality`, encoded on the first request and kept; the bytes live as
  // long as the strip. Safe to call from several threads at once.
  Result<ByteView> jpeg(std::uint8_t quality) const;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  screen::PixelFormat format_;
  Bytes pixels_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::uint8_t, std::unique_ptr<Bytes>>> jpegs_;
};

// A picture of one display at one output size, cut into the strips of strip_height().
// Immutable once made and shared by every session watching that display at that size.
struct SharedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::shared_ptr<const PictureStrip>> strips;  // top to bottom
  screen::GrabTimes grabbed;  // the grab of the frame it was made from
  // Later pictures have higher numbers, whatever their display and size (0: not numbered).
  std::uint64_t order = 0;

  // The strip starting at row `y` with `height` rows, or null when no strip is exactly that.
  const PictureStrip* strip_at(std::uint32_t y, std::uint32_t height) const;
};

// The strips of `picture` that differ from `previous` (every strip when there is none of
// the same size), top to bottom: strips shared by both are equal without a look, the others
// are compared byte for byte.
std::vector<StripRange> changes(const SharedPicture& picture, const SharedPicture* previous);

// The JPEG strips `strips` of `picture` in the given order, each encoded at most once per
// quality whoever asks; strips not yet encoded are encoded on the process's work pool.
Result<void> encode(const SharedPicture& picture, std::span<const StripRange> strips,
                    std::uint8_t quality, Encoded& out);

}  // namespace qm::capture
