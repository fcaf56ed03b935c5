/*
 * Turns a window picture into packed RGB and writes it as an image file. to_rgb prepares the
 * pixels, and save_screenshot checks that their count fits the size before one encoder, chosen by
 * extension, reads them. PNG and JPEG are encoded in memory and handed to write_replace as whole
 * files, while TIFF goes through libtiff's own file and a rename.
 */
#include "viewer/startup/screenshot.hpp"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/write_replace.hpp"

namespace qm::viewer {
namespace {

std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

Result<void> save_png_rgb(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgb,
                          int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer this call only works out the size; the row stride 0 means rows packed without
  // padding, as to_rgb makes them.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) {
    return Error("encoding PNG", Error(image.message));
  }
  Bytes png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgb.data(), 0, nullptr)) {
    return Error("encoding PNG", Error(image.message));
  }
  png.resize(size);
  return write_replace(path, png);
}

Result<void> save_jpeg(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgb,
                       int width, int height) {
  std::unique_ptr<void, decltype(&tjDestroy)> encoder(tjInitCompress(), &tjDestroy);
  if (!encoder) return fail("no JPEG encoder");
  // Null and 0 make TurboJPEG allocate the output itself, so it must be released with tjFree on
  // both paths, and on success only after the bytes are copied.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(encoder.get(), rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420,
                  90, 0) != 0) {
    tjFree(jpeg);
    return Error("encoding JPEG", Error(tjGetErrorStr2(encoder.get())));
  }
  Bytes bytes(jpeg, jpeg + size);
  tjFree(jpeg);
  return write_replace(path, bytes);
}

Result<void> save_tiff(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgb,
                       int width, int height) {
  // libtiff writes through its own file handle; it goes to a sibling first, then takes the
  // name, so a failure never leaves half a picture under it.
  std::filesystem::path partial = path;
  partial += ".part";
  // Both handlers are global to libtiff: from here on it prints nothing for the whole process, and
  // failures show only in return values.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tiff = TIFFOpen(partial.c_str(), "w");
  if (!tiff) return fail("writing " + partial.string());
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  bool ok = true;
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  std::vector<std::uint8_t> line(row);
  for (int y = 0; ok && y < height; ++y) {
    // TIFFWriteScanline takes a writable buffer and may alter it, so it gets a copy of the row.
    std::copy_n(rgb.begin() + static_cast<std::ptrdiff_t>(row * y), row, line.begin());
    ok = TIFFWriteScanline(tiff, line.data(), static_cast<std::uint32_t>(y), 0) == 1;
  }
  // Closing writes out the remaining data and the directory, so it has to come before the rename.
  TIFFClose(tiff);
  if (!ok || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    return fail("writing " + path.string());
  }
  return {};
}

}  // namespace

std::vector<std::uint8_t> to_rgb(const window::Image& image) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(image.width) * image.height * 3);
  // Four bytes in, three out: a 2x1 picture reads 8 bytes and yields 6. The output's size ends the
  // loop, so rgba must hold width * height * 4 bytes.
  for (std::size_t i = 0, o = 0; o < rgb.size(); i += 4, o += 3) {
    rgb[o] = image.rgba[i];
    rgb[o + 1] = image.rgba[i + 1];
    rgb[o + 2] = image.rgba[i + 2];
  }
  return rgb;
}

Result<void> save_screenshot(const std::filesystem::path& path,
                             const std::vector<std::uint8_t>& rgb, int width, int height) {
  // The encoders read rgb by width and height alone, so this check keeps them inside it; 2x2 needs
  // 12 bytes. The signs are tested first, since a negative side would turn huge in the cast.
  if (width <= 0 || height <= 0 ||
      rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
    return fail("the picture has no pixels");
  }
  const std::string ext = lower_extension(path);
  if (ext == ".png") return save_png_rgb(path, rgb, width, height);
  if (ext == ".jpg" || ext == ".jpeg") return save_jpeg(path, rgb, width, height);
  if (ext == ".tif" || ext == ".tiff") return save_tiff(path, rgb, width, height);
  return fail("unsupported image format " + (ext.empty() ? std::string("(none)") : ext) +
              ": use .png, .jpg or .tiff");
}

}  // namespace qm::viewer
