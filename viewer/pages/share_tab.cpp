/*
 * Draws what a user sees of sharing this computer: a column of cards, and for setup a picture of
 * the computer showing its code beside that column. share_page chooses the cards: an offer to
 * start when there is no agent, otherwise missing permissions, phone and browser access, guest
 * codes, people and settings. Values are read from the agent as the cards are drawn, and a click
 * calls straight back into it or the app. A failed change becomes the app's notice. share_page
 * holds its own reference to the agent, so the cards can use it even after sharing is switched
 * off.
 */
#include "viewer/pages/share_tab.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/agent.hpp"
#include "agent/discovery/discovery.hpp"
#include "viewer/app/app.hpp"
#include "viewer/draw/art.hpp"
#include "viewer/draw/captions.hpp"
#include "viewer/draw/section.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/draw/widgets.hpp"
#include "viewer/look/style.hpp"
#include "viewer/pages/desk_layout.hpp"
#include "viewer/pages/names.hpp"
#include "viewer/pages/page_column.hpp"
#include "viewer/pages/page_rows.hpp"
#include "viewer/pages/permissions_card.hpp"
#include "viewer/pages/qr_picture.hpp"
#include "viewer/startup/login_item.hpp"
#include "viewer/startup/names.hpp"

namespace qm::viewer {
namespace {

using AgentRef = std::shared_ptr<agent::Agent>;

// A failed change leaves the value as it was and says why, causes and all.
void note_failure(ViewerApp& app, const Result<void>& done) {
  // Success does not clear the notice, so an earlier message stays up.
  if (!done) app.notice = done.error().text();
}

// A text on the left and a switch aligned right on the same row; true when the switch was
// clicked.
bool text_with_toggle(draw::Ui& ui, look::Family family, float size, draw::Colour colour,
                      std::string_view text, bool on, std::string_view switch_label) {
  // The text wraps within what the switch leaves of the row, so a long label grows downwards
  // instead of running under it.
  const draw::WrappedText label =
      draw::wrap(ui.fonts, family, size, 0, text, colour, left_of(draw::kToggleWidth));
  return aligned_row(ui, {label}, 0, draw::kToggleWidth, draw::kToggleHeight,
                     [&] { return draw::toggle(ui, on, switch_label); });
}

// The switch is given the current value and does not change it; the caller applies the opposite
// when this returns true.
bool setting_row(draw::Ui& ui, std::string_view label, bool on) {
  return text_with_toggle(ui, look::Family::Bold, 16, draw::kInk, label, on, label);
}

void heavy_label(draw::Ui& ui, std::string_view text, float size) {
  draw::add_label(ui, draw::heavy_text(ui.fonts, text, draw::kInk, size));
}

void start_sharing_card(ViewerApp& app, draw::Ui& ui) {
  draw::title_text(ui, "Use this computer from another one", 21);
  draw::muted_text(ui, "Turn on sharing, then enter the code on the computer you want to work at.");
  ImGui::Dummy(ImVec2(0, 4));
  // share_page has already taken its copy of the agent, so the cards for a running share appear on
  // the next frame at the earliest.
  if (draw::action_button("Start sharing").add(ui)) app.set_sharing(true);
}

void phone_section(draw::Ui& ui, agent::Agent& agent) {
  // Each half is a group, which ImGui treats as one item. That lets SameLine put the whole text
  // block beside the code.
  ImGui::BeginGroup();
  qr_picture(ui, agent.phone_link(), 108);
  ImGui::EndGroup();
  ImGui::SameLine(0, 8);
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(0, 14));
  draw::bold_text(ui, "Use it from your iPhone");
  draw::muted_text(ui, "In Quillmere on your iPhone, tap Join and scan this.");
  ImGui::EndGroup();
}

// Puts the text on this computer's clipboard, through the window's own.
void copy_button(ViewerApp& app, draw::Ui& ui, const std::string& text) {
  if (draw::plain_button("Copy").add(ui)) app.services().put_text(text);
}

// The next item on the same line when it fits there.
void same_line_if_room(float width) {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float right = ImGui::GetContentRegionMax().x + ImGui::GetWindowPos().x;
  // With the right edge at 400, the last item ending at 250 and a gap of 8, 142 remain: a button
  // 120 wide stays on the line, one of 150 goes to the next.
  if (right - ImGui::GetItemRectMax().x - gap >= width) ImGui::SameLine();
}

void browser_warning_help(draw::Ui& ui) {
  draw::muted_text(
      ui,
      "The first time, the browser says the connection isn't private. That is expected: "
      "this computer made its own certificate.");
  constexpr std::pair<const char*, const char*> kBrowsers[] = {
      {"Chrome and Edge", "Advanced, then Proceed or Continue"},
      {"Safari", "Show Details, then visit this website"},
      {"Firefox", "Advanced, then Accept the Risk and Continue"},
  };
  for (const auto& [name, steps] : kBrowsers) {
    draw::bold_text(ui, name);
    draw::muted_text(ui, steps);
  }
}

// The section that opens and closes, closed at first; recorded as a button that is selected
// while open.
bool collapsible(draw::Ui& ui, const char* title) {
  // An arrow and the title, with no frame that would reach past the card's margins.
  const bool open = ImGui::TreeNodeEx(title, ImGuiTreeNodeFlags_NoTreePushOnOpen);
  // ImGui reports the rectangle and click of the last item, so they must be read before anything
  // else is drawn.
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ui.frame.shown.add({window::Role::Button,
                      title,
                      open,
                      min.x,
                      min.y,
                      max.x - min.x,
                      max.y - min.y,
                      true,
                      {},
                      ImGui::IsItemClicked()});
  // The tree node pushes nothing when open, so the caller draws the contents without a matching
  // TreePop.
  return open;
}

void browser_access_section(ViewerApp& app, draw::Ui& ui, agent::Agent& agent) {
  draw::bold_text(ui, "Nothing installed on the other one?");
  // Read once before the switch is drawn, so after a click the rest of the card still shows the
  // old setting until the next frame.
  const bool allowed = agent.browsers_allowed();
  if (text_with_toggle(ui, look::kBody.family, look::kBody.size, draw::kMuted,
                       "Let it use a browser", allowed, "Let it use a browser")) {
    note_failure(app, agent.set_browsers_allowed(!allowed));
  }
  if (!allowed) {
    draw::muted_text(
        ui,
        "The app is safer: a browser can't tell this computer from one pretending to be "
        "it. Turn this on only on a network you trust.");
    return;
  }
  draw::muted_text(ui, "Open this link there and enter the same code.");
  const std::string link = agent.browser_link();
  const float width = ImGui::GetContentRegionAvail().x;
  const draw::WrappedText text =
      draw::wrap(ui.fonts, look::Family::Bold, 15, 0, link, draw::kFocus, width);
  // With 400 available, a link 260 wide and a spacing of 8, 132 remain. Copy goes beside the link
  // if it is no wider than that, otherwise below it.
  const float rest = width - text.width - ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (rest >= plain_button_width(ui, "Copy")) {
    // The link and its button on one line, centred on each other.
    const float height = std::max(text.height, plain_button_height());
    // The lower of the two is moved down by half the difference: a text 18 high beside a button 30
    // high starts 6 further down.
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + (height - text.height) / 2));
    draw::add_label(ui, text);
    ImGui::SameLine();
    // SameLine supplies the position across; the height is set again from the row's top, because
    // the link's own offset must not carry over to the button.
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, at.y + (height - plain_button_height()) / 2));
  } else {
    draw::add_label(ui, text);
  }
  // Copies the link itself, so breaks made by wrapping it on screen do not reach the clipboard.
  copy_button(app, ui, link);
  if (collapsible(ui, "Getting past the browser warning")) browser_warning_help(ui);
}

void guest_code(ViewerApp& app, draw::Ui& ui, agent::Agent& agent) {
  draw::bold_text(ui, "Show someone your screen");
  // This is the section's whole state: no code shows the offer to make one, a code shows the code
  // with its Copy and Cancel buttons. A newly made code is picked up on the next frame.
  const std::optional<std::string> code = agent.invitation();
  if (!code) {
    draw::muted_text(
        ui,
        "A guest code works once, and you decide whether to let them in. They can't come "
        "back later by themselves.");
    if (draw::plain_button("Make a guest code").add(ui)) note_failure(app, agent.invite());
    return;
  }
  heavy_label(ui, *code, 24);
  // While there is a code for other networks, the guest is told to go through Another network;
  // otherwise the text limits the code to this one.
  draw::muted_text(ui, agent.outside_code()
                           ? "They choose Join a computer, then Another network, and type this. It "
                             "works for one person, for 15 minutes."
                           : "They join with this in Quillmere, on this network. It works for one "
                             "person, for 15 minutes.");
  copy_button(app, ui, *code);
  same_line_if_room(plain_button_width(ui, "Cancel code"));
  if (draw::plain_button("Cancel code").add(ui)) agent.cancel_invitation();
}

void guest_code_section(ViewerApp& app, draw::Ui& ui, agent::Agent& agent) {
  // Its "Copy" is not the browser link's.
  ImGui::PushID("guest");
  guest_code(app, ui, agent);
  ImGui::PopID();
}

void viewer_row(ViewerApp& app, draw::Ui& ui, agent::Agent& agent, const agent::Person& person) {
  // The button is measured first, so that the name and the line below it both wrap within the
  // width left over.
  const float button = plain_button_width(ui, "Remove");
  const float width = left_of(button);
  const draw::WrappedText name =
      draw::wrap(ui.fonts, look::Family::Bold, 16, 0, shorten_name(visible_name(person.name)),
                 draw::kInk, width);
  const draw::WrappedText line = draw::wrap(ui.fonts, look::kBody.family, look::kBody.size, 0,
                                            presence_text(person), draw::kMuted, width);
  if (aligned_row(ui, {name, line}, 1, button, plain_button_height(),
                  [&] { return draw::plain_button("Remove").add(ui); })) {
    // Removal goes by ID, because the name on the row is shortened for display and need not be
    // unique.
    note_failure(app, agent.remove(person.id));
  }
}

void who_can_connect(ViewerApp& app, draw::Ui& ui, agent::Agent& agent,
                     const std::vector<agent::Person>& people) {
  draw::bold_text(ui, "Who can connect");
  // The list is share_page's own copy, so removing someone from the agent does not disturb this
  // loop; that row stays until the next frame.
  for (const agent::Person& person : people) {
    // The rows all have a button labelled "Remove", and the person's ID keeps those buttons apart
    // for ImGui.
    ImGui::PushID(person.id.c_str());
    draw::separator_line(ui);
    viewer_row(app, ui, agent, person);
    ImGui::PopID();
  }
  // Offered from three people on; one or two are removed with their own buttons.
  if (people.size() >= 3) {
    draw::separator_line(ui);
    if (draw::plain_button("Remove everyone").add(ui)) note_failure(app, agent.forget_viewers());
  }
}

void share_settings(ViewerApp& app, draw::Ui& ui, agent::Agent& agent) {
  // Passed as on because this card is drawn only while there is an agent, so a click can only mean
  // switching sharing off.
  if (setting_row(ui, "Share this computer", true)) {
    // The agent goes with it: nothing more of it is drawn this frame.
    app.set_sharing(false);
    return;
  }
  draw::separator_line(ui);
  const bool control = agent.control_allowed();
  if (setting_row(ui, "Allow keyboard and mouse", control)) {
    note_failure(app, agent.set_control_allowed(!control));
  }
  draw::separator_line(ui);
  // The sentence below the switch uses this same reading, so switch and explanation agree within a
  // frame even when it was just clicked.
  const bool awake = agent.stays_awake();
  if (setting_row(ui, "Stay reachable while plugged in", awake)) {
    note_failure(app, agent.set_stays_awake(!awake));
  }
  draw::muted_text(
      ui, awake ? "It won't fall asleep by itself. With the lid closed it works only while "
                  "plugged in and connected to a monitor."
                : "It falls asleep as usual, and may have to be woken first.");
  // In demo mode the row is left out, and the login item is neither read nor changed here.
  if (!app.demo) {
    draw::separator_line(ui);
    const folders::Environment& env = app.services().environment;
    const bool login = login_item_enabled(env);
    if (setting_row(ui, "Open when you sign in", login)) {
      note_failure(app, set_login_item(!login, env));
    }
    draw::muted_text(ui, "It opens minimized, and can be reached once you have signed in.");
  }
  if (app.services().relay_available()) {
    draw::separator_line(ui);
    // This gives three states: not allowed explains the relay, allowed with a code shows that
    // code, and allowed without one says "Connecting".
    const bool outside = agent.outside_allowed();
    if (setting_row(ui, "Reach it from other networks", outside)) {
      note_failure(app, agent.set_outside_allowed(!outside));
    }
    if (!outside) {
      draw::muted_text(ui, "Goes through our relay, which passes on encrypted data it can't read.");
    } else if (const std::optional<std::string> code = agent.outside_code()) {
      draw::muted_text(ui, "Computers already paired just work. To pair from somewhere else:");
      heavy_label(ui, *code, 24);
    } else {
      draw::muted_text(ui, "Connecting");
    }
  }
}

}  // namespace

std::string presence_text(const agent::Person& person) {
  // This asks whether guest_control holds a value, not whether that value is true. Without one the
  // person is no guest; false marks a guest who only watches. A guest with false who is no longer
  // here reads "Guest, only watching. Just left".
  if (!person.guest_control) return person.here ? "Here now" : "Connects without a code";
  const std::string kind =
      *person.guest_control ? "Guest, can control. " : "Guest, only watching. ";
  return kind + (person.here ? "Here now" : "Just left");
}

void share_page(ViewerApp& app, draw::Ui& ui) {
  // Guest codes expire and people come and go without anything else asking for a frame.
  ui.frame.handle.request_repaint_after(std::chrono::seconds(1));
  // Only the vertical spacing between items changes. The function has no early return, so the pop
  // at its end is reached on both branches.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 10));
  // Held for the whole frame: switching sharing off drops the application's own.
  const AgentRef agent = app.agent;
  if (!agent) {
    draw::SectionCard card(ui);
    start_sharing_card(app, ui);
  } else {
    // The opposite of ready_to_share: a missing accessibility permission does not count while
    // control is not allowed.
    const bool missing =
        !app.screen_granted || (agent->control_allowed() && !app.accessibility_granted);
    if (missing) {
      draw::SectionCard card(ui);
      permissions_card(app, ui);
    }
    // On the setup's Share step a missing permission leaves just the permissions card, so that it
    // is dealt with first. Elsewhere the other cards follow below it.
    if (!missing || app.setup != Setup::Share) {
      {
        // The braces end each card's lifetime before the next card is created, so cards follow one
        // another instead of nesting.
        draw::SectionCard card(ui);
        phone_section(ui, *agent);
      }
      {
        draw::SectionCard card(ui);
        browser_access_section(app, ui, *agent);
      }
      {
        draw::SectionCard card(ui);
        guest_code_section(app, ui, *agent);
      }
      // Read once for the frame; with nobody in the list there is no card at all.
      if (const std::vector<agent::Person> people = agent->people(); !people.empty()) {
        draw::SectionCard card(ui);
        who_can_connect(app, ui, *agent, people);
      }
      draw::SectionCard card(ui);
      // Drawn last, so no card follows in this frame once sharing is switched off here.
      share_settings(app, ui, *agent);
    }
  }
  ImGui::PopStyleVar();
}

void share_panel(ViewerApp& app, draw::Ui& ui, const draw::Rect& area, float bottom) {
  // The picture takes 44% of the width, at most 520: an area 1000 wide gives 440. It then shrinks
  // in steps of 4 until the card fits above the bottom with 4 to spare, or until it is down to
  // 160.
  float e = std::min(0.44f * area.width(), 520.f);
  while (e > 160 && card_height(e) > bottom - area.top - 4) e -= 4;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float centre = area.left + 0.56f * e;
  const draw::Rect screen =
      draw::computer_art({list, &ui.frame}, draw::kInk, centre, bottom + 10, e, 0);
  // One hundredth of the drawn screen's width, so that the texts scale with the picture. A screen
  // 300 wide gives 3, and the code is set at size 46.5.
  const float s = screen.width() / 100;
  const float middle = (screen.top + screen.bottom) / 2;
  // The y passed in is the middle of the text, not its top.
  const auto centred = [&](look::Family family, float size, float spacing, std::string_view text,
                           draw::Colour colour, float y) {
    const draw::WrappedText laid = draw::wrap(ui.fonts, family, size, spacing, text, colour, 0);
    draw::centred_label(ui, laid, centre, y - laid.height / 2);
  };
  if (!app.agent) {
    centred(look::Family::Heavy, 9 * s, -0.028f * 9 * s, "Not shared", draw::kCaptionDetail,
            middle);
  } else {
    list->AddRectFilled(ImVec2(screen.left, screen.top), ImVec2(screen.right, screen.bottom),
                        draw::kWhite.packed(), 2);
    centred(look::Family::Bold, 5.4f * s, 0, "Your code", draw::kMuted, middle - 15 * s);
    // The code sits on the screen's middle, with the captions centred 15 hundredths of the
    // screen's width above and below it.
    centred(look::Family::Heavy, 15.5f * s, -0.028f * 15.5f * s, app.agent->code(), draw::kInk,
            middle);
    centred(look::Family::Proportional, 4.4f * s, 0, "Enter it on your other computer",
            draw::kMuted, middle + 15 * s);
  }
  (void)draw::card_text(ui, shorten_name(discovery::computer_name()),
                        app.sharing ? "Sharing is on" : "Only you can see this screen", centre,
                        bottom + 10 + 18, e);

  // The picture has 1.12 times its size to itself, centred at 0.56, and the column starts 34
  // beyond that. At a size of 440 this is 526.8 from the left edge.
  const float x = area.left + 1.12f * e + 34;
  ScrollArea column("share column", {x, area.top, area.right, area.bottom - 20});
  if (column.shown) share_page(app, ui);
}

}  // namespace qm::viewer
