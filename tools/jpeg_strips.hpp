#pragma once

// Test and benchmark helper: pictures cut into horizontal bands and encoded as JPEG, as an
// agent sends them. Header-only: it needs TurboJPEG, which only the client side links.

#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "protocol/agent_message.hpp"
#include "protocol/bytes.hpp"

namespace qm::tools {

// One JPEG of `width` × `height` from packed RGB.
inline Bytes encode_jpeg(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                         int quality = 90) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle.get(), rgb, static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB,
                  &out, &size, TJSAMP_420, quality, 0) != 0) {
    throw std::runtime_error(tjGetErrorStr2(handle.get()));
  }
  Bytes bytes(out, out + size);
  tjFree(out);
  return bytes;
}

// A solid colour picture as one JPEG.
inline Bytes solid_jpeg(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                        std::uint8_t b) {
  Bytes rgb(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  return encode_jpeg(rgb.data(), width, height);
}

// A frame of JPEG strips, each `band` rows high (the last may be lower), from packed RGB
// of the whole picture: its header and the payload of the strips' bytes one after another.
struct JpegFrame {
  FrameHeader header;
  Bytes payload;
};
inline JpegFrame jpeg_frame(const Bytes& rgb, std::uint32_t width, std::uint32_t height,
                            std::uint32_t band, std::uint64_t seq = 1, int quality = 90) {
  JpegFrame frame;
  frame.header.seq = seq;
  frame.header.width = width;
  frame.header.height = height;
  frame.header.encoding = Encoding::Jpeg;
  for (std::uint32_t y = 0; y < height; y += band) {
    const std::uint32_t rows = std::min(band, height - y);
    Bytes jpeg = encode_jpeg(rgb.data() + std::size_t{y} * width * 3, width, rows, quality);
    frame.header.strips.push_back(Strip{y, rows, static_cast<std::uint32_t>(jpeg.size())});
    frame.payload.insert(frame.payload.end(), jpeg.begin(), jpeg.end());
  }
  return frame;
}

}  // namespace qm::tools
