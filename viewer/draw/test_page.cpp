/*
 * Draws the whole page into one undecorated window that covers the display. The illustrations come
 * first, at fixed places, and then a group of widgets that follow the layout cursor. The switch
 * states live in the page and so last from frame to frame, while the stored rectangles are
 * replaced on each draw.
 */
#include "viewer/draw/test_page.hpp"

#include <imgui.h>

#include "viewer/draw/art.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/draw/widgets.hpp"
#include "viewer/look/style.hpp"

namespace qm::draw {

void TestPage::draw(Ui& ui) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  // The window reads these styles as it begins, so they are pushed before it; the two variables
  // and one colour are popped after it ends.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg,
                        ImGui::ColorConvertU32ToFloat4(look::kPanelFill.packed()));
  ImGui::Begin("kit", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);

  Painter painter{ImGui::GetWindowDrawList(), &ui.frame};
  resting_screen = computer_art(painter, kFocus, kRestingX, kArtLine, kArtWidth, 0);
  raised_screen = computer_art(painter, kSwitchOn, kRaisedX, kArtLine, kArtWidth, 1);
  placeholder_lid = placeholder_art(painter, kMuted, kPlaceholderX, kArtLine, kArtWidth);
  pointer_mark(painter, kPointerX, kPointerY, kPointerSize);
  app_icon(painter, kIcon);

  ImGui::SetCursorScreenPos(ImVec2(kWidgetsX, kWidgetsY));
  ImGui::BeginGroup();
  title_text(ui, "Your computers", 26);
  bold_text(ui, "Studio Mac");
  muted_text(ui, "Connected over the local network");
  // Painting laid-out text does not move the cursor, so the dummy item below reserves its room.
  const LaidText big = heavy_text(ui.fonts, "42", kInk, 48);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  big.paint(ImGui::GetWindowDrawList(), {at.x, at.y});
  ImGui::Dummy(ImVec2(big.width, big.height));
  // The button flips the same flag as the first switch, which is drawn after it and so already
  // gets the new state in this frame. A click on the switch itself shows from the next frame.
  if (action_button("Pair").add(ui)) sharing = !sharing;
  if (toggle(ui, sharing, "Share this computer")) sharing = !sharing;
  if (toggle(ui, control, "Allow control")) control = !control;
  // One of the toolkit's own buttons, in the installed style.
  ImGui::Button("Options");
  // Read before the group ends, since the group then becomes the last item.
  toolkit_button = Rect{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y,
                        ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y};
  ImGui::EndGroup();

  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

}  // namespace qm::draw
