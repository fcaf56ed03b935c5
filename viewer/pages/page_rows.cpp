/*
 * Measures plain buttons and lays out rows by hand. A row's texts can be wrapped to `left_of` the
 * item's width and then given to `aligned_row`, which places texts and item itself and reserves
 * the whole row as one block.
 */
#include "viewer/pages/page_rows.hpp"

#include <imgui.h>

#include <algorithm>

#include "viewer/draw/colour.hpp"
#include "viewer/look/fonts.hpp"

namespace qm::viewer {
namespace {

// The least room between the texts and the item on the right.
constexpr float kGap = 16;

}  // namespace

float plain_button_width(const draw::Ui& ui, std::string_view label) {
  const draw::LaidText text =
      draw::lay_out(ui.fonts, look::kButton.family, look::kButton.size, 0, label, draw::kInk);
  return text.width + 2 * ImGui::GetStyle().FramePadding.x;
}

float plain_button_height() {
  return look::kButton.size + 2 * ImGui::GetStyle().FramePadding.y;
}

float left_of(float right_width) {
  return ImGui::GetContentRegionAvail().x - right_width - kGap;
}

bool aligned_row(draw::Ui& ui, const std::vector<draw::WrappedText>& left, float spacing,
                 float right_width, float right_height, const std::function<bool()>& add_right) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  float texts = 0;
  for (const draw::WrappedText& text : left) texts += text.height;
  // The guard matters: `size() - 1` is unsigned and would wrap round for no texts.
  if (!left.empty()) texts += spacing * static_cast<float>(left.size() - 1);
  const float height = std::max(texts, right_height);
  // Texts 40 high beside an item 60 high start 10 points down.
  float y = at.y + (height - texts) / 2;
  for (const draw::WrappedText& text : left) {
    ImGui::SetCursorScreenPos(ImVec2(at.x, y));
    draw::add_label(ui, text);
    y += text.height + spacing;
  }
  ImGui::SetCursorScreenPos(ImVec2(at.x + width - right_width, at.y + (height - right_height) / 2));
  const bool result = add_right();
  // Back to the corner for one Dummy of the full size, so the next item goes below the taller
  // side.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(width, height));
  return result;
}

}  // namespace qm::viewer
