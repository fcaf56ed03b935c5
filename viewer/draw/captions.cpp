/*
 * Lays out and draws short captions: a card's title and subtitle, a centred status message, and a
 * pill near the bottom of an area. Text is first wrapped to learn its size, then positioned from
 * that size and painted. The rectangles of what was drawn are returned so that callers can place
 * other things by them.
 */
#include "viewer/draw/captions.hpp"

#include <imgui.h>

#include <algorithm>

#include "viewer/draw/text.hpp"

namespace qm::draw {

Rect card_text(Ui& ui, std::string_view title, std::string_view subtitle, float centre_x, float top,
               float width) {
  // Without a title this stays a rectangle of no size at the top, and the subtitle moves up into
  // the title's place.
  Rect title_rect{centre_x, top, centre_x, top};
  float subtitle_top = top;
  if (!title.empty()) {
    const WrappedText laid = wrap(ui.fonts, look::Family::Bold, 18, 0, title, kInk, 0);
    centred_label(ui, laid, centre_x, top);
    title_rect = {centre_x - laid.width / 2, top, centre_x + laid.width / 2, top + laid.height};
    subtitle_top = title_rect.bottom + 1;
  }
  if (!subtitle.empty()) {
    // The subtitle may be laid out up to 150 wide even when the given width is smaller.
    const WrappedText laid = wrap(ui.fonts, look::Family::Proportional, 14.5f, 0, subtitle, kMuted,
                                  std::max(width, 150.f));
    centred_label(ui, laid, centre_x, subtitle_top);
  }
  return title_rect;
}

Overlay status_overlay(Ui& ui, const Rect& screen, std::string_view title, std::string_view detail,
                       float scale) {
  const WrappedText heading = wrap(ui.fonts, look::Family::Heavy, 20 * scale, -0.028f * 20 * scale,
                                   title, kWhite, screen.width() - 24);
  std::optional<WrappedText> below;
  float block = heading.height;
  // The detail is measured before anything is drawn, because centring needs the height of the
  // whole block. A heading 24 high with a detail 17 high makes 24 + 6 + 17 = 47, so the heading
  // starts 23.5 above the middle.
  if (!detail.empty()) {
    below = wrap(ui.fonts, look::Family::Proportional, std::max(scale, 0.95f) * 14, 0, detail,
                 kCaptionDetail, std::min(screen.width() - 32, 460.f));
    block += 6 + below->height;
  }
  const float centre_x = (screen.left + screen.right) / 2;
  const float top = (screen.top + screen.bottom) / 2 - block / 2;
  Overlay out;
  centred_label(ui, heading, centre_x, top);
  out.title = {centre_x - heading.width / 2, top, centre_x + heading.width / 2,
               top + heading.height};
  if (below) {
    const float detail_top = out.title.bottom + 6;
    centred_label(ui, *below, centre_x, detail_top);
    out.detail = {centre_x - below->width / 2, detail_top, centre_x + below->width / 2,
                  detail_top + below->height};
  }
  return out;
}

Rect banner_pill(Ui& ui, const Rect& area, std::string_view text, Colour colour) {
  // Text that keeps to this limit gives a pill at most 44 narrower than the area once the 36 of
  // padding is added, so at least 22 stays free on either side.
  const WrappedText laid =
      wrap(ui.fonts, look::Family::Bold, 14.5f, 0, text, colour, area.width() - 80);
  const float width = laid.width + 36, height = laid.height + 22;
  const float centre_x = (area.left + area.right) / 2;
  const float centre_y = area.bottom - 40;
  const Rect pill{centre_x - width / 2, centre_y - height / 2, centre_x + width / 2,
                  centre_y + height / 2};
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(ImVec2(pill.left, pill.top), ImVec2(pill.right, pill.bottom),
                      kPillShade.packed(), std::min(height / 2, 255.f));
  // The offsets are half the padding added to width and height above, which centres the text in
  // the pill.
  laid.paint(list, {pill.left + 18, pill.top + 11});
  // The text was painted straight into the draw list, so its label is recorded separately;
  // position and size must match the painted text.
  ui.frame.shown.add({window::Role::Label, laid.text, std::nullopt, pill.left + 18, pill.top + 11,
                      laid.width, laid.height});
  return pill;
}

}  // namespace qm::draw
