/*
 * Turns one received frame into pictures, each a horizontal strip with its pixels, place and byte
 * order. frame_pictures checks the header and takes one of two paths. H264 is decoded into one
 * whole frame, and the pictures are windows into that shared buffer. JPEG payloads are cut into
 * strips, which check_strips examines before decode spreads them over the work pool, each into a
 * buffer of its own. One bad strip fails the whole frame.
 */
#include "client/connection/frames.hpp"

#include <turbojpeg.h>

#include <exception>
#include <optional>

#include "platform/work_pool.hpp"

namespace qm::connection {
namespace {

struct FreeHandle {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, FreeHandle>;

Error jpeg_error(void* handle) {
  return Error(tjGetErrorStr2(handle));
}

// The calling thread's decompressor, kept for the thread's life.
void* thread_decompressor() {
  // A TurboJPEG handle must not be used by two threads at once, so each thread gets its own. It is
  // null when creation failed, which the callers check.
  thread_local Handle handle(tjInitDecompress());
  return handle.get();
}

Result<Picture> decode_strip(const StripBytes& piece, std::uint32_t width, PixelOrder order) {
  void* handle = thread_decompressor();
  if (!handle) return fail(tjGetErrorStr2(nullptr));
  const auto size = static_cast<unsigned long>(piece.bytes.size());
  const std::uint64_t length = std::uint64_t{width} * piece.strip.height * 4;
  auto buffer = std::make_shared<Bytes>(length);
  // The pitch of 0 means rows packed without gaps, matching `length`. With TJFLAG_STOPONWARNING,
  // damaged data that the library could patch over is an error instead of a partly wrong picture.
  if (tjDecompress2(handle, piece.bytes.data(), size, buffer->data(), static_cast<int>(width), 0,
                    static_cast<int>(piece.strip.height),
                    order == PixelOrder::Rgba ? TJPF_RGBA : TJPF_BGRA, TJFLAG_STOPONWARNING) != 0) {
    return jpeg_error(handle);
  }
  return Picture{std::move(buffer), piece.strip.y, width, piece.strip.height, 0, order};
}

// Every strip's size from its JPEG header, before anything is allocated for it.
Result<void> check_strips(const std::vector<StripBytes>& strips, std::uint32_t width,
                          std::uint32_t height) {
  void* handle = thread_decompressor();
  if (!handle) return fail(tjGetErrorStr2(nullptr));
  std::uint64_t rows = 0;
  for (const StripBytes& piece : strips) {
    // Widened to 64 bits so that a huge y can't wrap past the check. The sum of rows is limited
    // too: at height 100, strips covering rows 0 to 60 and 40 to 100 each fit, but their 120 rows
    // are refused, which keeps the total allocated within one frame.
    const std::uint64_t bottom = std::uint64_t{piece.strip.y} + piece.strip.height;
    rows += piece.strip.height;
    if (bottom > height || rows > height) return fail("strip doesn't fit");
    int jpeg_width = 0;
    int jpeg_height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(handle, piece.bytes.data(),
                            static_cast<unsigned long>(piece.bytes.size()), &jpeg_width,
                            &jpeg_height, &subsampling, &colorspace) != 0) {
      return jpeg_error(handle);
    }
    // decode_strip sizes its buffer from the announced size, so the JPEG's own must equal it.
    if (static_cast<std::uint64_t>(jpeg_width) != width ||
        static_cast<std::uint64_t>(jpeg_height) != piece.strip.height) {
      return fail("strip doesn't fit");
    }
  }
  return {};
}

}  // namespace

Result<std::vector<Picture>> decode(const std::vector<StripBytes>& strips, std::uint32_t width,
                                    std::uint32_t height, PixelOrder order) {
  QM_TRY(check_strips(strips, width, height));

  // One slot per strip, written by that strip's job alone, so no lock is needed and the order is
  // kept.
  std::vector<std::optional<Result<Picture>>> results(strips.size());
  // On the process's work pool, whose threads keep their decompressors.
  WorkPool::shared().run(strips.size(), [&](std::size_t i) {
    try {
      results[i].emplace(decode_strip(strips[i], width, order));
    } catch (const std::exception& e) {
      results[i].emplace(Error("decoding a strip failed", Error(e.what())));
    }
  });

  std::vector<Picture> pictures;
  pictures.reserve(strips.size());
  for (auto& result : results) {
    if (!result) return fail("decoding a strip failed");
    if (!*result) return std::move(*result).error();
    pictures.push_back(std::move(**result));
  }
  return pictures;
}

Result<Picture> strip_picture(const Strip& strip, std::uint32_t width, std::uint32_t height,
                              const std::shared_ptr<const Bytes>& frame) {
  if (std::uint64_t{strip.y} + strip.height > height) return fail("strip doesn't fit");
  // The last number is the byte offset of the strip's first row: y 10 at width 100 starts at 4000.
  return Picture{frame, strip.y, width, strip.height, std::uint64_t{strip.y} * width * 4};
}

Result<std::vector<Picture>> frame_pictures(const FrameHeader& header, ByteView payload,
                                            VideoDecoder& video, PixelOrder order) {
  const auto side_ok = [](std::uint32_t side) { return side >= 1 && side <= MAX_FRAME_SIDE; };
  if (!side_ok(header.width) || !side_ok(header.height)) return fail("bad size");

  if (header.encoding == Encoding::H264) {
    QM_TRY_ASSIGN(video::Picture decoded,
                  order == PixelOrder::Bgra
                      ? video.decode(payload, header.width, header.height)
                      : video.decode_in(payload, header.width, header.height, order));
    // strip_picture computes offsets from the header's size, so a smaller decoded buffer would
    // leave pictures pointing outside it.
    if (decoded.width != header.width || decoded.height != header.height ||
        decoded.bgra.size() != std::uint64_t{header.width} * header.height * 4) {
      return fail("video of another size");
    }
    const auto frame = std::make_shared<const Bytes>(std::move(decoded.bgra));
    std::vector<Picture> pictures;
    pictures.reserve(header.strips.size());
    for (const Strip& strip : header.strips) {
      QM_TRY_ASSIGN(Picture picture, strip_picture(strip, header.width, header.height, frame));
      picture.order = order;
      pictures.push_back(std::move(picture));
    }
    return pictures;
  }

  if (header.strips.size() > MAX_JPEG_STRIPS) return fail("too many strips");
  std::vector<StripBytes> strips;
  strips.reserve(header.strips.size());
  for (const Strip& strip : header.strips) {
    // Strips lie back to back in the payload, each cut from what is left: with 450 bytes, lengths
    // 300 and 200 fail at the second, as 150 remain.
    if (strip.len > payload.size()) return fail("truncated strip");
    strips.push_back({strip, payload.first(strip.len)});
    payload = payload.subspan(strip.len);
  }
  return decode(strips, header.width, header.height, order);
}

}  // namespace qm::connection
