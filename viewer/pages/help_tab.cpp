/*
 * Draws the shortcuts, the tips and a button that brings back the setup, one under another in a
 * column. help_page gives the first two a card each, and keyboard_tips draws its lines through
 * shortcut_row, which places its parts by moving ImGui's cursor from wherever it stands. A click
 * on the button changes the application's state and then has it saved.
 */
#include "viewer/pages/help_tab.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "viewer/app/app.hpp"
#include "viewer/draw/rows.hpp"
#include "viewer/draw/section.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/draw/widgets.hpp"
#include "viewer/pages/page_column.hpp"

namespace qm::viewer {
namespace {

// The keys a Linux user holds for the desk's shortcuts.
const std::vector<std::string> kModifiers{"ctrl", "alt"};

void keyboard_tips(draw::Ui& ui) {
  draw::title_text(ui, "Get around without the mouse", 21);
  ImGui::BeginGroup();
  constexpr std::array<std::pair<const char*, const char*>, 5> kRows{{
      {"1 to 9", "Go to that computer"},
      {"0", "Back to your desk"},
      {"S", "Two computers side by side"},
      {"D", "Next display of that computer"},
      {"F", "Full screen"},
  }};
  for (const auto& [key, description] : kRows) shortcut_row(ui, kModifiers, key, description);
  ImGui::EndGroup();
}

// The relay flag changes nothing but the last tip's second line.
void good_to_know(draw::Ui& ui, bool relay) {
  draw::title_text(ui, "Good to know", 21);
  const std::array<std::pair<const char*, const char*>, 4> kTips{{
      {"Copy and paste works between computers",
       "Copy on one, paste on the other. Your text is sent only when you paste."},
      {"Drop a file on a computer's screen to send it",
       "To get one from there, copy it there and choose Get copied file."},
      {"Keep a shared laptop open and plugged in", "Most laptops sleep when the lid is closed."},
      {"Stay on the same network",
       relay ? "Or turn on other networks under Share, on the computer you want to reach."
             : "Both computers need to be on it to find each other."},
  }};
  for (const auto& [bold, muted] : kTips) {
    draw::bold_text(ui, bold);
    draw::muted_text(ui, muted);
    ImGui::Dummy(ImVec2(0, 4));
  }
}

}  // namespace

void shortcut_row(draw::Ui& ui, const std::vector<std::string>& modifiers, const std::string& key,
                  const std::string& description) {
  std::vector<std::string> names = modifiers;
  names.push_back(key);
  const float start = ImGui::GetCursorScreenPos().x;
  // The group makes the caps one item, so the size and top read after EndGroup cover the whole run
  // of them.
  ImGui::BeginGroup();
  draw::key_caps(ui, names);
  ImGui::EndGroup();
  const float caps = ImGui::GetItemRectSize().x;
  const float top = ImGui::GetItemRectMin().y;
  // The gap is rounded to 1/32 point and never negative: caps 100.3 wide give 119.6875, and caps
  // wider than 220 give 0.
  const float move = std::round(std::max(0.f, 220.f - caps) * 32) / 32;
  // On the caps' line, centred on them.
  ImGui::SameLine(0, 0);
  // The cursor moves before the text is wrapped, because the width still available is measured
  // from it.
  ImGui::SetCursorScreenPos(ImVec2(start + caps + move, top));
  const draw::WrappedText text =
      draw::wrap(ui.fonts, look::Family::Proportional, 16, 0, description, draw::kInk,
                 ImGui::GetContentRegionAvail().x);
  // Centred in a height of 32: text 20 high moves down 6, while text taller than 32 starts at the
  // top.
  ImGui::SetCursorScreenPos(
      ImVec2(start + caps + move, top + std::max(0.f, (32 - text.height) / 2)));
  draw::add_label(ui, text);
}

void help_page(ViewerApp& app, draw::Ui& ui) {
  PageColumn column(700, 12);
  {
    draw::SectionCard card(ui);
    keyboard_tips(ui);
  }
  {
    draw::SectionCard card(ui);
    good_to_know(ui, app.services().relay_available());
  }
  if (draw::plain_button("Show setup again").add(ui)) {
    // Set before the save, so that the save already finds the setup at Welcome.
    app.setup = Setup::Welcome;
    app.save_machines();
  }
}

}  // namespace qm::viewer
