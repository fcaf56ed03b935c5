/*
 * Lets viewers of the same picture share the work of compressing it. `changes` compares two
 * pictures strip by strip and lists what differs; `encode` finds the listed strips with strip_at,
 * asks each for its JPEG on the work pool and lays the results out as one frame. The JPEGs stay
 * cached inside the strips, each strip guarding its own cache with a mutex.
 */
#include "agent/capture/shared_picture.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/work_pool.hpp"

namespace qm::capture {

Result<ByteView> PictureStrip::jpeg(std::uint8_t quality) const {
  // Clamped before the lookup, so that 0 and 1 share one cached JPEG.
  quality = static_cast<std::uint8_t>(std::clamp<int>(quality, 1, 100));
  // Held while encoding: a second viewer asking for the same strip waits for the first
  // encoding instead of repeating it.
  std::lock_guard lock(mutex_);
  for (const auto& [q, bytes] : jpegs_) {
    if (q == quality) return ByteView(*bytes);
  }
  // Each JPEG has its own allocation, so views already handed out stay valid when jpegs_ grows. It
  // is stored only after encoding worked; a failure leaves no entry and the next request tries
  // again.
  auto bytes = std::make_unique<Bytes>();
  QM_TRY(encode_strip(pixels_.data(), width_, height_, quality, *bytes, format_));
  jpegs_.emplace_back(quality, std::move(bytes));
  return ByteView(*jpegs_.back().second);
}

const PictureStrip* SharedPicture::strip_at(std::uint32_t y, std::uint32_t rows) const {
  if (height == 0) return nullptr;
  const std::uint32_t step = strip_height(height);
  // With a step of 64, row 128 is strip 2, while row 100 starts no strip and gives null.
  if (y % step != 0 || y / step >= strips.size()) return nullptr;
  const PictureStrip* strip = strips[y / step].get();
  return strip->height() == rows ? strip : nullptr;
}

std::vector<StripRange> changes(const SharedPicture& picture, const SharedPicture* previous) {
  std::vector<StripRange> out;
  // Strips are matched by index, which means nothing between pictures of different sizes, so then
  // all of them count as changed.
  if (previous && (previous->width != picture.width || previous->height != picture.height ||
                   previous->strips.size() != picture.strips.size()))
    previous = nullptr;
  const std::uint32_t step = picture.height == 0 ? 0 : strip_height(picture.height);
  for (std::size_t i = 0; i < picture.strips.size(); ++i) {
    const PictureStrip& now = *picture.strips[i];
    bool changed = true;
    if (previous) {
      const PictureStrip& before = *previous->strips[i];
      // Equal bytes in a different channel order are different colours, so the format is compared
      // as well.
      changed =
          &now != &before && (now.format() != before.format() || now.pixels() != before.pixels());
    }
    if (changed) out.push_back({static_cast<std::uint32_t>(i) * step, now.height()});
  }
  return out;
}

Result<void> encode(const SharedPicture& picture, std::span<const StripRange> strips,
                    std::uint8_t quality, Encoded& out) {
  std::vector<const PictureStrip*> chosen;
  for (const StripRange& s : strips) {
    const PictureStrip* strip = picture.strip_at(s.y, s.height);
    if (!strip) return fail("strip doesn't fit the picture");
    chosen.push_back(strip);
  }
  // These views point into the strips' caches; `picture` keeps the strips alive until lay_out has
  // copied the bytes.
  std::vector<Result<ByteView>> jpegs(chosen.size(), ByteView{});
  WorkPool::shared().run(chosen.size(),
                         [&](std::size_t i) { jpegs[i] = chosen[i]->jpeg(quality); });
  std::vector<ByteView> parts;
  for (auto& j : jpegs) {
    if (!j) return std::move(j).error();
    parts.push_back(*j);
  }
  return lay_out(strips, parts, out);
}

}  // namespace qm::capture
