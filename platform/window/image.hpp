#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::window {

// A picture as tightly packed RGBA rows, top row first, straight (not premultiplied) alpha.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  struct Pixel {
    std::uint8_t r, g, b, a;
    friend bool operator==(const Pixel&, const Pixel&) = default;
  };
  // The pixel at (x, y); the point must lie inside the picture.
  Pixel at(int x, int y) const;
};

Result<Bytes> encode_png(const Image& image);
Result<Image> decode_png(ByteView png);
Result<void> save_png(const std::filesystem::path& path, const Image& image);
Result<Image> load_png(const std::filesystem::path& path);

}  // namespace qm::window
