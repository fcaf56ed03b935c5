/*
 * Compresses strips of packed pixel rows to JPEG and joins them into one frame's records and
 * payload. StripEncoder::encode checks the strips against the picture, has the work pool compress
 * each into its own slot, then hands the slots' bytes to lay_out, which needs nothing but ranges
 * and finished JPEGs. encode_strip compresses a single strip on the calling thread. Both paths use
 * the Compressor of the thread they run on, so TurboJPEG's handle and buffer need no lock.
 */
#include "agent/capture/encode.hpp"

#include "platform/work_pool.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <limits>
#include <string>

namespace qm::capture {

namespace {

// One compressor and its output buffer for each thread that encodes strips, kept for the
// thread's life.
struct Compressor {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  // Bytes allocated at `buffer`. It is 0 while `buffer` is null, so that a failed allocation is
  // tried again on the next call.
  unsigned long capacity = 0;

  Compressor() = default;
  // A copy would free the same handle and buffer a second time.
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }

  static Compressor& mine() {
    thread_local Compressor compressor;
    return compressor;
  }

  // Encodes `height` packed rows of `width` pixels into `out`; an error text on failure.
  std::string encode(const std::uint8_t* rows, std::uint32_t width, std::uint32_t height,
                     int quality, Bytes& out, screen::PixelFormat format) {
    out.clear();
    // The handle is made on first use. If that fails it stays null and the next call tries again;
    // with no handle to ask, the error text comes from the null form.
    if (!handle && !(handle = tjInitCompress())) return tjGetErrorStr2(nullptr);
    // Room for the worst case, so TurboJPEG never reallocates behind our back.
    unsigned long needed = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
    // tjBufSize reports bad dimensions as -1 in an unsigned type. The second test is there because
    // tjAlloc takes an int, so a larger size would not survive the cast below.
    if (needed == static_cast<unsigned long>(-1) ||
        needed > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
      return "picture too large for JPEG";
    }
    // The buffer only grows, and its old bytes are not needed, so it is freed before the larger
    // one is allocated.
    if (capacity < needed) {
      if (buffer) tjFree(buffer);
      buffer = tjAlloc(static_cast<int>(needed));
      capacity = buffer ? needed : 0;
      if (!buffer) return "out of memory for a JPEG buffer";
    }
    // Passed in as the room available and handed back as the JPEG's length. It is a separate
    // variable so that `capacity` keeps the size of the allocation.
    unsigned long size = capacity;
    // TurboJPEG reads each of these orders itself: the same colours give the same JPEG.
    const int pixel_format = format == screen::PixelFormat::Rgb    ? TJPF_RGB
                             : format == screen::PixelFormat::Bgrx ? TJPF_BGRX
                                                                   : TJPF_RGBX;
    // Bytes from one row to the next, without padding: 1920 pixels make 5760 bytes as Rgb and 7680
    // in a four-byte format.
    const auto pitch = static_cast<int>(width * screen::bytes_per_pixel(format));
    if (tjCompress2(handle, rows, static_cast<int>(width), pitch, static_cast<int>(height),
                    pixel_format, &buffer, &size, TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
      return tjGetErrorStr2(handle);
    }
    // Copied out, because this thread's next strip overwrites `buffer`.
    out.assign(buffer, buffer + size);
    return {};
  }
};

}  // namespace

// One strip's output while a frame is being encoded.
struct StripEncoder::Slot {
  Bytes jpeg;
  std::string error;  // empty when the encoding worked
};

// These are defaulted here and not in the header because destroying a unique_ptr<Slot> needs the
// complete Slot.
StripEncoder::StripEncoder() = default;
StripEncoder::~StripEncoder() = default;
StripEncoder::StripEncoder(StripEncoder&&) noexcept = default;
StripEncoder& StripEncoder::operator=(StripEncoder&&) noexcept = default;

Result<void> StripEncoder::encode(const Picture& picture, std::span<const StripRange> strips,
                                  std::uint8_t quality, Encoded& out) {
  // Emptied before the checks, so a rejected strip or a failed encoding leaves no records of the
  // previous frame behind.
  out.strips.clear();
  out.payload.clear();
  const int q = std::clamp<int>(quality, 1, 100);
  const std::size_t row = std::size_t{picture.width} * 3;
  for (const StripRange& s : strips) {
    // The order matters: once s.y is known not to exceed the height, the subtraction can't wrap.
    // In a picture 1080 high, a strip at 1056 may have 24 rows but not 25. Every strip is checked
    // before the first job starts, since the jobs do pointer arithmetic without checks.
    if (s.height == 0 || s.y > picture.height || s.height > picture.height - s.y ||
        picture.pixels.size() < std::size_t{picture.height} * row || picture.width == 0)
      return fail("strip doesn't fit the picture");
  }
  while (slots_.size() < strips.size()) slots_.push_back(std::make_unique<Slot>());
  // Each job reads only its own rows of the picture and writes only its own slot.
  WorkPool::shared().run(strips.size(), [&](std::size_t i) {
    const StripRange s = strips[i];
    // Assigned on success too, which clears an error that an earlier frame left in the reused
    // slot.
    slots_[i]->error =
        Compressor::mine().encode(picture.pixels.data() + s.y * row, picture.width, s.height, q,
                                  slots_[i]->jpeg, screen::PixelFormat::Rgb);
  });
  std::vector<ByteView> parts;
  // Counts strips, not slots: after a frame of 10 strips, a frame of 3 leaves seven slots with old
  // bytes that must not be sent.
  for (std::size_t i = 0; i < strips.size(); ++i) {
    if (!slots_[i]->error.empty()) return fail(slots_[i]->error);
    parts.push_back(slots_[i]->jpeg);
  }
  return lay_out(strips, parts, out);
}

// `jpegs` needs an entry for every strip, as both are read by the same index. The records hold
// lengths but no offsets, so payload order must match record order: JPEGs of 900, 1200 and 700
// bytes start at 0, 900 and 2100.
Result<void> lay_out(std::span<const StripRange> strips, std::span<const ByteView> jpegs,
                     Encoded& out) {
  out.strips.clear();
  out.payload.clear();
  std::size_t total = 0;
  for (ByteView j : jpegs) total += j.size();
  out.payload.reserve(total);
  for (std::size_t i = 0; i < strips.size(); ++i) {
    if (jpegs[i].size() > std::numeric_limits<std::uint32_t>::max())
      return fail("number too large to fit in target type");
    out.strips.push_back(
        {strips[i].y, strips[i].height, static_cast<std::uint32_t>(jpegs[i].size())});
    out.payload.insert(out.payload.end(), jpegs[i].begin(), jpegs[i].end());
  }
  return {};
}

Result<void> encode_strip(const std::uint8_t* rows, std::uint32_t width, std::uint32_t height,
                          std::uint8_t quality, Bytes& out, screen::PixelFormat format) {
  std::string error =
      Compressor::mine().encode(rows, width, height, std::clamp<int>(quality, 1, 100), out, format);
  if (!error.empty()) return fail(error);
  return {};
}

Result<Encoded> encode(const Picture& picture, std::span<const StripRange> strips,
                       std::uint8_t quality) {
  // Its slots go away on return; a caller with many frames saves those allocations by keeping a
  // StripEncoder.
  StripEncoder encoder;
  Encoded out;
  QM_TRY(encoder.encode(picture, strips, quality, out));
  return out;
}

}  // namespace qm::capture
