/*
 * Draws the card around a page section and the thin line between its rows. The card works through
 * its lifetime: the constructor splits the draw list and narrows the window's content area, the
 * caller adds widgets, and the destructor measures them, paints the card beneath and restores the
 * window. Both ends must therefore run with the same window current.
 */
#include "viewer/draw/section.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <memory>

#include "viewer/draw/art.hpp"
#include "viewer/draw/colour.hpp"

namespace qm::draw {

struct SectionCard::Impl {
  ImDrawList* list;
  ImDrawListSplitter layers;
  ImVec2 start;
  float width;
  float saved_content_right;
  float saved_work_right;
  Rect* painted;
};

SectionCard::SectionCard(Ui&, Rect* painted) : impl_(std::make_unique<Impl>()) {
  impl_->painted = painted;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  impl_->list = window->DrawList;
  impl_->start = window->DC.CursorPos;
  impl_->width = ImGui::GetContentRegionAvail().x;
  impl_->layers.Split(impl_->list, 2);
  impl_->layers.SetCurrentChannel(impl_->list, 1);
  // The content's right edge moves in by the margin, so that wrapped text and full-width
  // widgets inside the card stop there; it is put back when the card closes.
  impl_->saved_content_right = window->ContentRegionRect.Max.x;
  impl_->saved_work_right = window->WorkRect.Max.x;
  // A section 400 wide starting at x 10 ends its content at 388; with the left margin the content
  // runs from 32, so 356 are left for it.
  const float right = impl_->start.x + impl_->width - kMarginX;
  window->ContentRegionRect.Max.x = right;
  window->WorkRect.Max.x = right;
  ImGui::SetCursorScreenPos(ImVec2(impl_->start.x + kMarginX, impl_->start.y + kMarginY));
  // The group turns all of the content into one item, whose bounds the destructor reads to find
  // the height.
  ImGui::BeginGroup();
}

SectionCard::~SectionCard() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::EndGroup();
  // Valid only straight after the group has ended, while the group is still the last item.
  const float content_bottom = ImGui::GetItemRectMax().y;
  window->ContentRegionRect.Max.x = impl_->saved_content_right;
  window->WorkRect.Max.x = impl_->saved_work_right;
  const Rect card{impl_->start.x, impl_->start.y, impl_->start.x + impl_->width,
                  content_bottom + kMarginY};
  if (impl_->painted) *impl_->painted = card;
  // Channel 0 comes out beneath channel 1 when the two are merged, and within it the shadow goes
  // in before the white fill that covers its middle.
  impl_->layers.SetCurrentChannel(impl_->list, 0);
  soft_shadow(impl_->list, Shadow{card, kRadius, 3, 14, 33 / 255.f}, Colour{2, 4, 8});
  impl_->list->AddRectFilled(ImVec2(card.left, card.top), ImVec2(card.right, card.bottom),
                             kWhite.packed(), kRadius);
  impl_->layers.Merge(impl_->list);
  // The card takes its whole size in the layout, margins included.
  ImGui::SetCursorScreenPos(impl_->start);
  // Content 100 high gives a card of 136, and the next widget is laid out below that.
  ImGui::Dummy(ImVec2(card.width(), card.height()));
}

void separator_line(Ui&) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 at = window->DC.CursorPos;
  const float width = ImGui::GetContentRegionAvail().x;
  const ImRect box(at, ImVec2(at.x + width, at.y + 17));
  ImGui::ItemSize(box.GetSize());
  if (!ImGui::ItemAdd(box, 0)) return;
  const float y = at.y + 17 / 2.f;
  window->DrawList->AddLine(ImVec2(at.x, y), ImVec2(at.x + width, y), kSeparator.packed(), 1);
}

}  // namespace qm::draw
