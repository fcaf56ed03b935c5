/*
 * Draws the desk's top bar and carries out what is clicked in it. `session_toolbar` copies the
 * facts it needs under the connection's lock, has `toolbar_buttons` turn them into a list, places
 * those buttons from the right end leftward and leaves the rest of the row to `computer_tab`.
 * Connection data is touched only while that machine's mutex is held, and for short moments.
 * `focused` must be a valid index into `app.machines`.
 */
#include "viewer/pages/toolbar.hpp"

#include <imgui.h>

#include "platform/permissions/requests.hpp"
#include "viewer/desk_layout.hpp"
#include "viewer/detached.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/draw/widgets.hpp"
#include "viewer/startup/names.hpp"

namespace qm::viewer {

namespace {

// The same padding is pushed as ImGui's frame padding and counted in `button_width`; the two must
// agree for labels to fit their measured widths.
constexpr float kPaddingX = 13, kPaddingY = 6;
constexpr float kGap = 6;
constexpr const char* kPicker = "beside";

// A label 60 wide gives 60 + 2 * 13 = 86. The width is needed before drawing, because a button
// placed from the right must know its left edge.
float button_width(draw::Ui& ui, const std::string& label) {
  return draw::lay_out(ui.fonts, look::kButton.family, look::kButton.size, 0, label, draw::kWhite)
             .width +
         2 * kPaddingX;
}

// While the desk is split, the tabs of both sides count as selected, whichever has the focus.
bool tab_selected(const ViewerApp& app, std::size_t i, std::size_t focused) {
  return i == focused || (app.split && (app.split->left == i || app.split->right == i));
}

}  // namespace

bool desk_button(draw::Ui& ui, const std::string& text, float width, float height) {
  draw::PlainButton button = draw::plain_button(text);
  button.fill = kSlate;
  button.hover_fill = kRaisedSlate;
  button.text_colour = draw::kWhite;
  button.width = width;
  button.min_height = height;
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(kSlate.packed()));
  const bool clicked = button.add(ui);
  ImGui::PopStyleColor();
  return clicked;
}

ToolbarFacts toolbar_facts(ViewerApp& app, std::size_t focused) {
  Machine& m = app.machines[focused];
  ToolbarFacts facts;
  facts.machines = app.machines.size();
  facts.split = app.split.has_value();
  facts.display = m.display;
  facts.accessibility_granted = app.accessibility_granted;
  facts.asked_control = app.asked_control;
  // Held until the return, so the connection's fields come from one moment. The result is a copy,
  // which lets the caller lock again when a click is handled.
  std::scoped_lock lock(m.link->guarded().mutex);
  const connection::Shared& shared = m.link->guarded().shared;
  facts.can_hear = shared.state.can_hear;
  facts.listening = shared.listening;
  facts.sound_note = shared.sound_note;
  facts.copied_files = shared.clipboard_files;
  facts.displays = shared.state.displays;
  return facts;
}

void session_toolbar(ViewerApp& app, draw::Ui& ui, std::size_t focused, const draw::Rect& row) {
  const ToolbarFacts facts = toolbar_facts(app, focused);
  const float height = row.height();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(kPaddingX, kPaddingY));
  float right = row.right;
  for (const ToolbarButton& button : toolbar_buttons(facts)) {
    // Shortened before it is measured, so the width belongs to the text that is drawn.
    const std::string label =
        button.action == ToolbarAction::NextDisplay ? shorten_name(button.label) : button.label;
    const float width = button_width(ui, label);
    right -= width;
    ImGui::SetCursorScreenPos({right, row.top});
    ImGui::PushID(static_cast<int>(button.action));
    bool clicked = false;
    if (button.stands_out) {
      draw::PlainButton look = draw::plain_button(label);
      look.fill = kAmber;
      look.hover_fill = kAmber;
      look.text_colour = kDarkInk;
      look.width = width;
      look.min_height = height;
      clicked = look.add(ui);
    } else {
      clicked = desk_button(ui, label, width, height);
    }
    draw::tooltip(ui, button.tooltip);
    ImGui::PopID();
    right -= kGap;
    Machine& m = app.machines[focused];
    if (!clicked) continue;
    switch (button.action) {
      case ToolbarAction::FullScreen:
        ui.frame.handle.send(window::Command::fullscreen(!ui.frame.input.fullscreen));
        break;
      case ToolbarAction::ToggleSideBySide:
        app.toggle_side_by_side();
        break;
      case ToolbarAction::PickBeside:
        // Opened after the `PopID` above, because ImGui derives a popup's ID from the ID stack:
        // `BeginPopup` after the loop runs at this same level and finds it.
        ImGui::OpenPopup(kPicker);
        break;
      case ToolbarAction::Listen: {
        std::scoped_lock lock(m.link->guarded().mutex);
        // Asks for the opposite of what this frame's facts say, which is also what the label was
        // made from.
        m.link->guarded().shared.listen(!facts.listening);
        break;
      }
      case ToolbarAction::FetchCopied: {
        std::scoped_lock lock(m.link->guarded().mutex);
        m.link->guarded().shared.fetch_copied();
        break;
      }
      case ToolbarAction::NextDisplay:
        app.next_display();
        break;
      case ToolbarAction::SystemShortcuts:
        // The desktop may take its time to answer; the window does not wait for it.
        if (app.asked_control) {
          run_detached([] { permissions::open_control_settings(); });
        } else {
          run_detached([] { permissions::request_control(); });
        }
        // Set by the first click, so the next frame's facts change the label and a further click
        // opens the settings.
        app.asked_control = true;
        break;
    }
  }
  if (ImGui::BeginPopup(kPicker)) {
    std::optional<std::size_t> chosen;
    computer_picker(ui, app.machines, focused, chosen);
    ImGui::EndPopup();
    if (chosen) app.show_side_by_side(*chosen);
  }
  ImGui::PopStyleVar();
  // The last gap is already taken off `right`: with a right edge of 1000 and one button 86 wide,
  // the tabs end at 1000 - 86 - 6 = 908. When the buttons fill the row, the maximum keeps the
  // width at zero and no tabs are drawn.
  computer_tab(app, ui, {row.left, row.top, std::max(row.left, right), row.bottom}, focused);
}

void computer_tab(ViewerApp& app, draw::Ui& ui, const draw::Rect& strip, std::size_t focused) {
  if (strip.width() <= 0) return;
  ImGui::SetCursorScreenPos({strip.left, strip.top});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(kPaddingX, kPaddingY));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 3);
  if (ImGui::BeginChild("tabs", ImVec2(strip.width(), strip.height()), false,
                        ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_HorizontalScrollbar)) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // Taken before the loop's `PushID`, so all tabs share one entry: the index last scrolled to.
    const ImGuiID key = ImGui::GetID("shown focused");
    for (std::size_t i = 0; i < app.machines.size(); ++i) {
      Machine& m = app.machines[i];
      connection::Status status;
      {
        // Held just to copy the status, so neither the drawing nor `focus_machine` runs under this
        // lock.
        std::scoped_lock lock(m.link->guarded().mutex);
        status = m.link->guarded().shared.status;
      }
      const bool selected = tab_selected(app, i, focused);
      const std::string name = shorten_name(m.saved.name);
      if (i > 0) ImGui::SameLine(0, kGap);
      ImGui::PushID(static_cast<int>(i));
      // The leading spaces leave room for the status dot drawn over the tab further down.
      draw::PlainButton tab = draw::plain_button("    " + name);
      tab.fill = selected ? draw::kWhite : draw::Colour{0, 0, 0, 0};
      tab.hover_fill = selected ? draw::kWhite : kRaisedSlate;
      tab.text_colour = selected ? kDarkInk : kPaleInk;
      // Four less than the strip, with the cursor set two down, leaves a margin of two above and
      // below.
      tab.min_height = strip.height() - 4;
      ImGui::SetCursorPosY(2);
      ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0, 0, 0, 0));
      const bool clicked = tab.add(ui);
      ImGui::PopStyleColor();
      if (window::Shown* shown = ui.frame.shown.last()) {
        shown->label = name;
        shown->selected = selected;
      }
      // Only the first nine tabs get a digit: index 0 shows Ctrl+Alt+1 and index 8 shows
      // Ctrl+Alt+9.
      if (i < 9) draw::tooltip(ui, std::string(kShortcutKeys) + "+" + std::to_string(i + 1));
      // A computer that just took the focus is scrolled into view once; then the strip
      // stays where the person scrolls it.
      if (i == focused) {
        // The default of -1 matches no index, so the focused tab is also scrolled to the first
        // time the strip is drawn.
        if (storage->GetInt(key, -1) != static_cast<int>(i)) {
          ImGui::SetScrollHereX(0.5f);
          storage->SetInt(key, static_cast<int>(i));
        }
      }
      // These read ImGui's last item, so a widget added between the tab and here would move the
      // dot.
      const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
      const ImVec2 dot(min.x + 18, (min.y + max.y) / 2);
      if (status == connection::Status::Connected) {
        list->AddCircleFilled(dot, 5.5f, accent(m.saved.color).packed());
      } else {
        // The ring reaches 4.5 + 1.8 / 2 = 5.4, about the size of the filled dot.
        list->AddCircle(dot, 4.5f, kPaleInk.packed(), 0, 1.8f);
      }
      ImGui::PopID();
      if (clicked) app.focus_machine(i);
    }
  }
  // ImGui needs `EndChild` even when `BeginChild` returned false, unlike `EndPopup`.
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
}

}  // namespace qm::viewer
