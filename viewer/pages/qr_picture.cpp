/*
 * Draws a link as a QR code and, when that yields a square, records the square as an image named
 * by the link.
 */
#include "viewer/pages/qr_picture.hpp"

#include <string>

#include "viewer/draw/qr_code.hpp"

namespace qm::viewer {

void qr_picture(draw::Ui& ui, std::string_view link, float size) {
  if (const auto square = draw::qr_code(ui, link, size)) {
    ui.frame.shown.add({window::Role::Image, std::string(link), std::nullopt, square->left,
                        square->top, square->width(), square->height()});
  }
}

}  // namespace qm::viewer
