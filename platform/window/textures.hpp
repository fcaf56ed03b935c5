#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/window/image.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::window {

enum class PixelFormat { Rgba, Bgra };
enum class Filter { Linear, Nearest };

// A texture of the window; valid until it is destroyed or the window closes.
struct Texture {
  std::uint32_t id = 0;
  int width = 0;
  int height = 0;
  // The value the toolkit's image calls take.
  void* imgui_id() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }
  explicit operator bool() const { return id != 0; }
};

// The window's textures, used on the window thread only.
class Textures {
 public:
  Textures() = default;
  Textures(const Textures&) = delete;
  Textures& operator=(const Textures&) = delete;
  ~Textures();

  // A new texture of the given size, filled from `pixels` (rows of width * 4 bytes) or
  // transparent when `pixels` is empty. A name, when given, lets `find` return it later.
  Result<Texture> create(int width, int height, PixelFormat format, Filter filter,
                         ByteView pixels = {}, std::string name = {});
  // Replaces rows first_row .. first_row + rows - 1 with `pixels`, whose rows are `stride`
  // bytes apart (at least width * 4). Only the arguments are checked here: what the driver
  // refuses shows in `finish_frame`, since asking it after every call costs each upload.
  Result<void> update_rows(const Texture& texture, int first_row, int rows, PixelFormat format,
                           ByteView pixels, std::size_t stride);
  std::optional<Texture> find(const std::string& name) const;
  void destroy(const Texture& texture);
  // Reads the texture back as RGBA, for tests and diagnostics.
  Result<Image> read(const Texture& texture);
  // Whether the driver refused anything since the last call; the window asks once a frame.
  Result<void> finish_frame();

 private:
  // Takes the driver's pending errors; true when there were any.
  static bool take_errors();

  bool refused_ = false;  // an error taken before this frame's check
  std::map<std::uint32_t, Texture> live_;
  std::map<std::string, std::uint32_t> names_;
};

}  // namespace qm::window
