#pragma once

#include <string_view>

#include "viewer/draw/ui.hpp"

namespace qm::viewer {

// The QR code of a link at the cursor, recorded as a picture named by the link it holds.
void qr_picture(draw::Ui& ui, std::string_view link, float size);

}  // namespace qm::viewer
