/*
 * Turns RGBA pictures into PNG bytes or files and back, using libpng's simplified API. save_png
 * and load_png only add file access around encode_png and decode_png. Pixels take four bytes each,
 * in rows with no padding between them.
 */
#include "platform/window/image.hpp"

#include <png.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

namespace qm::window {

// In a picture 10 wide, the pixel at (3, 2) starts at byte (2 * 10 + 3) * 4 = 92.
Image::Pixel Image::at(int x, int y) const {
  QM_ASSERT(x >= 0 && y >= 0 && x < width && y < height);
  const auto* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

namespace {

// libpng reports failures through its error callback; its default handler calls longjmp
// into a jmp_buf we would rather not manage, so the simplified API (which catches them
// and leaves a message) does the work.
std::string png_message(const png_image& image) {
  return image.message[0] != '\0' ? image.message : "unknown libpng failure";
}

}  // namespace

Result<Bytes> encode_png(const Image& image) {
  // libpng is given no length for the pixels and reads as many as width and height call for, so
  // the buffer must match them exactly.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return fail("the picture has no pixels or the wrong number of them");
  }
  png_image info{};
  info.version = PNG_IMAGE_VERSION;
  info.width = static_cast<png_uint_32>(image.width);
  info.height = static_cast<png_uint_32>(image.height);
  info.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer nothing is written; the call only sets size to the bytes needed.
  if (!png_image_write_to_memory(&info, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) {
    return fail("encoding png: " + png_message(info));
  }
  Bytes out(size);
  if (!png_image_write_to_memory(&info, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return fail("encoding png: " + png_message(info));
  }
  out.resize(size);
  return out;
}

Result<Image> decode_png(ByteView png) {
  png_image info{};
  info.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&info, png.data(), png.size())) {
    return fail("decoding png: " + png_message(info));
  }
  // Set after the header is read, because that step fills in the file's own format. libpng then
  // converts to RGBA, and PNG_IMAGE_SIZE counts four bytes a pixel.
  info.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = static_cast<int>(info.width);
  image.height = static_cast<int>(info.height);
  image.rgba.resize(PNG_IMAGE_SIZE(info));
  if (!png_image_finish_read(&info, nullptr, image.rgba.data(), 0, nullptr)) {
    png_image_free(&info);
    return fail("decoding png: " + png_message(info));
  }
  return image;
}

Result<void> save_png(const std::filesystem::path& path, const Image& image) {
  QM_TRY_ASSIGN(auto bytes, encode_png(image));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the one check below covers opening, writing and a
  // disk that fills up at the end.
  out.close();
  if (!out) return fail("writing " + path.string());
  return {};
}

Result<Image> load_png(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("reading " + path.string());
  // The extra parentheses keep this from being parsed as a function declaration.
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return decode_png(bytes).context(path.string());
}

}  // namespace qm::window
