/*
 * Creates, updates, reads back and deletes the OpenGL textures of a window, keeping a record of
 * the living ids and of the names given to some of them. Calls need the window's OpenGL context to
 * be current, and so does the destructor. Driver errors are told in two ways: `create` and `read`
 * check for their own at once, while those of `update_rows` and of drawing wait until
 * `finish_frame` collects them. Errors already pending before such a check are stored in
 * `refused_`, so that the frame's result still tells of them.
 */
#include "platform/window/textures.hpp"

#include <GL/gl.h>

namespace qm::window {

namespace {

GLenum gl_format(PixelFormat format) {
  return format == PixelFormat::Bgra ? GL_BGRA : GL_RGBA;
}

}  // namespace

bool Textures::take_errors() {
  // The driver keeps one flag per kind of error; a lost context may keep answering, so the
  // loop is bounded.
  bool any = false;
  for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) any = true;
  return any;
}

Result<void> Textures::finish_frame() {
  // take_errors() stands first so that it runs even when `refused_` is already set; the other way
  // round, the short circuit would leave this frame's errors pending for the next one.
  const bool refused = take_errors() || refused_;
  refused_ = false;
  if (refused) return fail("the graphics driver refused a texture upload or a draw");
  return {};
}

Textures::~Textures() {
  for (auto& [id, texture] : live_) {
    GLuint name = id;
    glDeleteTextures(1, &name);
  }
}

Result<Texture> Textures::create(int width, int height, PixelFormat format, Filter filter,
                                 ByteView pixels, std::string name) {
  if (width <= 0 || height <= 0) return fail("a texture needs a size");
  GLint most = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &most);
  if (width > most || height > most) {
    return fail("a texture of " + std::to_string(width) + "x" + std::to_string(height) +
                " is larger than the graphics driver allows");
  }
  // Widened before multiplying, as 20000 x 30000 x 4 bytes does not fit an int.
  const auto bytes = static_cast<std::size_t>(width) * height * 4;
  if (!pixels.empty() && pixels.size() < bytes) return fail("too few pixels for the texture");
  GLuint id = 0;
  glGenTextures(1, &id);
  if (id == 0) return fail("the graphics driver made no texture");
  glBindTexture(GL_TEXTURE_2D, id);
  const GLint mode = filter == Filter::Linear ? GL_LINEAR : GL_NEAREST;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mode);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mode);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  Bytes clear;
  // OpenGL leaves the content undefined when given no data, so zeroes are uploaded to make the
  // texture transparent.
  if (pixels.empty()) clear.assign(bytes, 0);
  // Errors from earlier calls of the frame are kept for its check, not blamed on this one.
  refused_ = take_errors() || refused_;
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, gl_format(format), GL_UNSIGNED_BYTE,
               pixels.empty() ? clear.data() : pixels.data());
  if (take_errors()) {
    glDeleteTextures(1, &id);
    return fail("the graphics driver refused the texture");
  }
  Texture texture{id, width, height};
  live_[id] = texture;
  if (!name.empty()) {
    if (auto old = names_.find(name); old != names_.end()) {
      // A copy, since `destroy` erases the map entry and then still reads the id. The new texture
      // exists by now, so a failed `create` leaves the old one under its name.
      Texture previous = live_.at(old->second);
      destroy(previous);
    }
    names_[std::move(name)] = id;
  }
  return texture;
}

Result<void> Textures::update_rows(const Texture& texture, int first_row, int rows,
                                   PixelFormat format, ByteView pixels, std::size_t stride) {
  if (!live_.contains(texture.id)) return fail("the texture is gone");
  // Subtracting avoids the overflow that first_row + rows could have. With a height of 100,
  // first_row 90 takes 10 rows but not 11.
  if (first_row < 0 || rows < 0 || first_row > texture.height ||
      rows > texture.height - first_row) {
    return fail("rows " + std::to_string(first_row) + "+" + std::to_string(rows) +
                " lie outside a texture " + std::to_string(texture.height) + " rows high");
  }
  if (rows == 0) return {};
  const std::size_t row_bytes = static_cast<std::size_t>(texture.width) * 4;
  if (stride < row_bytes || stride % 4 != 0) return fail("bad row stride for the texture");
  // The last row needs no padding after it: width 100, stride 512 and 3 rows need 512 * 2 + 400 =
  // 1424 bytes, not 1536.
  if (pixels.size() < stride * (rows - 1) + row_bytes) return fail("too few pixels for the rows");
  glBindTexture(GL_TEXTURE_2D, texture.id);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / 4));
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first_row, texture.width, rows, gl_format(format),
                  GL_UNSIGNED_BYTE, pixels.data());
  // The row length is state of the context, so a value left here would skew later uploads that
  // expect tight rows.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  return {};
}

std::optional<Texture> Textures::find(const std::string& name) const {
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return live_.at(it->second);
}

void Textures::destroy(const Texture& texture) {
  if (live_.erase(texture.id) == 0) return;
  std::erase_if(names_, [&](const auto& entry) { return entry.second == texture.id; });
  GLuint name = texture.id;
  glDeleteTextures(1, &name);
}

Result<Image> Textures::read(const Texture& texture) {
  if (!live_.contains(texture.id)) return fail("the texture is gone");
  refused_ = take_errors() || refused_;
  Image image{texture.width, texture.height, {}};
  image.rgba.resize(static_cast<std::size_t>(texture.width) * texture.height * 4);
  glBindTexture(GL_TEXTURE_2D, texture.id);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
  if (take_errors()) return fail("the graphics driver could not read the texture");
  return image;
}

}  // namespace qm::window
