#include "agent/capture/encode.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>

namespace qm::capture {

// One compressor and its output buffer; each strip being encoded uses a slot of its own.
struct StripEncoder::Slot {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  unsigned long size = 0;
  std::string error;  // empty when the last encoding worked

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }

  void encode(const std::uint8_t* rows, std::uint32_t width, std::uint32_t height, int quality) {
    error.clear();
    size = 0;
    if (!handle && !(handle = tjInitCompress())) {
      error = tjGetErrorStr2(nullptr);
      return;
    }
    // Room for the worst case, so TurboJPEG never reallocates behind our back.
    unsigned long needed = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
    if (needed == static_cast<unsigned long>(-1) ||
        needed > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
      error = "picture too large for JPEG";
      return;
    }
    if (capacity < needed) {
      if (buffer) tjFree(buffer);
      buffer = tjAlloc(static_cast<int>(needed));
      capacity = buffer ? needed : 0;
      if (!buffer) {
        error = "out of memory for a JPEG buffer";
        return;
      }
    }
    size = capacity;
    if (tjCompress2(handle, rows, static_cast<int>(width), static_cast<int>(width * 3),
                    static_cast<int>(height), TJPF_RGB, &buffer, &size, TJSAMP_420, quality,
                    TJFLAG_NOREALLOC) != 0) {
      error = tjGetErrorStr2(handle);
      size = 0;
    }
  }
};

StripEncoder::StripEncoder() = default;
StripEncoder::~StripEncoder() = default;
StripEncoder::StripEncoder(StripEncoder&&) noexcept = default;
StripEncoder& StripEncoder::operator=(StripEncoder&&) noexcept = default;

Result<void> StripEncoder::encode(const Picture& picture, std::span<const StripRange> strips,
                                  std::uint8_t quality, Encoded& out) {
  out.strips.clear();
  out.payload.clear();
  const int q = std::clamp<int>(quality, 1, 100);
  const std::size_t row = std::size_t{picture.width} * 3;
  for (const StripRange& s : strips) {
    if (s.height == 0 || s.y > picture.height || s.height > picture.height - s.y ||
        picture.pixels.size() < std::size_t{picture.height} * row || picture.width == 0)
      return fail("strip doesn't fit the picture");
  }
  while (slots_.size() < std::min(strips.size(), max_parallel_strips))
    slots_.push_back(std::make_unique<Slot>());

  for (std::size_t start = 0; start < strips.size(); start += max_parallel_strips) {
    const std::size_t count = std::min(max_parallel_strips, strips.size() - start);
    {
      // Each thread reads only its own rows of the picture and writes only its own slot.
      std::vector<std::jthread> threads;
      threads.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        const StripRange s = strips[start + i];
        Slot* slot = slots_[i].get();
        const std::uint8_t* rows = picture.pixels.data() + s.y * row;
        threads.emplace_back(
            [slot, rows, width = picture.width, s, q] { slot->encode(rows, width, s.height, q); });
      }
    }  // all joined here; results are read in strip order below
    for (std::size_t i = 0; i < count; ++i) {
      if (!slots_[i]->error.empty()) return fail(slots_[i]->error);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Slot& slot = *slots_[i];
      if (slot.size > std::numeric_limits<std::uint32_t>::max())
        return fail("number too large to fit in target type");
      const StripRange s = strips[start + i];
      out.strips.push_back({s.y, s.height, static_cast<std::uint32_t>(slot.size)});
      out.payload.insert(out.payload.end(), slot.buffer, slot.buffer + slot.size);
    }
  }
  return {};
}

Result<Encoded> encode(const Picture& picture, std::span<const StripRange> strips,
                       std::uint8_t quality) {
  StripEncoder encoder;
  Encoded out;
  QM_TRY(encoder.encode(picture, strips, quality, out));
  return out;
}

}  // namespace qm::capture
