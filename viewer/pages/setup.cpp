/*
 * Draws the first-run setup screen and the title bar's join group from the app's current state.
 * setup_screen draws the header and subtitle, then hands the remaining area to the welcome cards,
 * the computers page or the share panel. Which buttons appear, what they say and where an event
 * leads is decided by the pure functions of setup_steps. Rows are measured before they are drawn,
 * so that they can end at a given right edge. Clicks on step buttons and choice cards are gathered
 * in the loop and sent to app.setup_event after it, so the step stays fixed while a row is drawn.
 */
#include "viewer/pages/setup.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "viewer/app/app.hpp"
#include "viewer/draw/art.hpp"
#include "viewer/draw/captions.hpp"
#include "viewer/draw/describe.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/draw/widgets.hpp"
#include "viewer/look/style.hpp"
#include "viewer/pages/computers_page.hpp"
#include "viewer/pages/desk_layout.hpp"
#include "viewer/pages/names.hpp"
#include "viewer/pages/setup_steps.hpp"
#include "viewer/pages/share_tab.hpp"
#include "viewer/startup/names.hpp"

namespace qm::viewer {
namespace {

using draw::Colour;
using draw::Rect;

// Without an agent, control counts as not allowed, so the screen permission alone makes this true.
// With an agent that allows control, accessibility must be granted as well.
bool ready(ViewerApp& app) {
  const bool control = app.agent && app.agent->control_allowed();
  return ready_to_share(app.screen_granted, app.accessibility_granted, control);
}

// What a button of the kit measures with its label.
float button_width(const look::Fonts& fonts, const SetupButton& button) {
  // These font sizes and paddings have to match what the drawn buttons use, or the row would miss
  // its right edge. An action label 100 wide measures 132.
  if (button.action) {
    return draw::lay_out(fonts, look::Family::Bold, 15, 0, button.label, draw::kWhite).width + 32;
  }
  const draw::LaidText text =
      draw::lay_out(fonts, look::kButton.family, look::kButton.size, 0, button.label, draw::kInk);
  return text.width + 2 * ImGui::GetStyle().FramePadding.x;
}
float button_height(const look::Fonts& fonts, const SetupButton& button) {
  if (button.action) {
    // An action button is at least 40 high: a label 18 high gives 34 and is raised to 40, one 30
    // high gives 46.
    return std::max(
        40.f,
        draw::lay_out(fonts, look::Family::Bold, 15, 0, button.label, draw::kWhite).height + 16);
  }
  return draw::lay_out(fonts, look::kButton.family, look::kButton.size, 0, button.label, draw::kInk)
             .height +
         2 * ImGui::GetStyle().FramePadding.y;
}

// A choice card of the Welcome step: interactive over its rectangle, with its hover amount
// animated; returns (activated, hover amount).
std::pair<bool, float> choice_area(draw::Ui& ui, const Rect& box, const char* title) {
  // The title doubles as the ImGui ID, so two cards in the same window need different titles.
  ImGui::SetCursorScreenPos({box.left, box.top});
  const bool activated = ImGui::InvisibleButton(title, {box.width(), box.height()});
  const bool hovered = ImGui::IsItemHovered();
  // Focus counts only while ImGui shows its navigation highlight, so a card that was merely
  // clicked with the mouse gets no ring.
  const bool focused = ImGui::IsItemFocused() && !GImGui->NavDisableHighlight;
  const ImGuiID id = ImGui::GetItemID();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ui.frame.shown.add(draw::describe(window::Role::Button, title,
                                    ImRect({box.left, box.top}, {box.right, box.bottom}), id,
                                    activated));
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // Seeding the hash with the item's ID gives each card its own stored hover amount, which carries
  // the animation from one frame to the next.
  const ImGuiID key = ImHashStr("hover", 0, id);
  const float target = hovered || focused ? 1.f : 0.f;
  const float amount = draw::animate(storage->GetFloat(key, 0), target, ImGui::GetIO().DeltaTime);
  storage->SetFloat(key, amount);
  // Asks for another frame until the amount equals its target; without this the animation could
  // stop midway when no input arrives.
  if (amount != target) ui.frame.request_repaint();
  if (focused) {
    ImGui::GetWindowDrawList()->AddRect({box.left - 8, box.top - 8},
                                        {box.right + 8, box.bottom + 8}, draw::kFocus.packed(), 20,
                                        0, 3);
  }
  return {activated, amount};
}

void use_others_art(draw::Painter painter, float x, float line, float c, float lift) {
  const Rect screen = draw::computer_art(painter, draw::kInk, x, line, c, lift);
  draw::fill_rounded(painter.list, screen, draw::Radii::all(2), draw::kWindowBackground);
  // The floor band takes the lowest 24% of the screen, and the small computers stand 4 below its
  // top edge.
  const float floor_top = screen.bottom - 0.24f * screen.height();
  draw::fill_rounded(painter.list, {screen.left, floor_top, screen.right, screen.bottom},
                     draw::Radii::top_bottom(0, 2), draw::kFloorBand);
  const float centre = (screen.left + screen.right) / 2;
  const float small = 0.235f * screen.width();
  // The offsets are -0.3, 0 and 0.3 of the screen's width: on a screen 200 wide the small
  // computers are centred 60 apart. The loop uses the first three palette colours, so the palette
  // must hold at least three.
  for (int i = 0; i < 3; ++i) {
    const Colour colour = kPalette[static_cast<std::size_t>(i)];
    const Rect inner = draw::computer_art(painter, colour, centre + (i - 1) * 0.3f * screen.width(),
                                          floor_top + 4, small, 0);
    draw::fill_rounded(painter.list, inner, draw::Radii::all(1),
                       draw::mix(colour, draw::kWhite, 0.72f));
  }
}

void share_this_art(draw::Painter painter, float x, float line, float c, float lift) {
  const Colour colour = kPalette[0];
  const Rect screen = draw::computer_art(painter, colour, x, line, c, lift);
  draw::fill_rounded(painter.list, screen, draw::Radii::all(2),
                     draw::mix(colour, draw::kWhite, 0.72f));
  const float pw = 0.62f * screen.width(), ph = 0.62f * screen.height();
  const float cx = (screen.left + screen.right) / 2, cy = (screen.top + screen.bottom) / 2;
  const Rect panel{cx - pw / 2, cy - ph / 2, cx + pw / 2, cy + ph / 2};
  draw::fill_rounded(painter.list, panel, draw::Radii::all(8), draw::kWhite);
  draw::fill_rounded(painter.list, {panel.left, panel.top, panel.right, panel.top + 0.16f * ph},
                     draw::Radii::top_bottom(8, 0), draw::mix(colour, draw::kWhite, 0.35f));
  // The lift moves the pointer towards the upper left, by 14 across and 10 up when the card is
  // fully hovered.
  draw::pointer_mark(painter, cx + 0.1f * pw - 14 * lift, cy - 0.02f * ph - 10 * lift,
                     0.34f * screen.height());
}

void welcome_cards(draw::Ui& ui, ViewerApp& app, const Rect& content, float standing) {
  // The card size starts at 40% of the content's width, at most 500, and shrinks in steps of 4
  // until the card's height fits above the standing line. It stops at 140 or just below even if
  // the card is still too tall.
  float c = std::min(0.4f * content.width(), 500.f);
  while (c > 140 && card_height(c) > standing - content.top) c -= 4;
  const float centre = (content.left + content.right) / 2;
  const float line = standing + 12;
  struct Choice {
    const char* title;
    const char* subtitle;
    float x;
    SetupEvent event;
    void (*art)(draw::Painter, float, float, float, float);
  };
  // The centres lie 1.26 card sizes apart. With c at 400 they are 504 apart, which leaves a gap of
  // 104 between the two cards.
  const Choice choices[] = {
      {"Use my other computers", "Work at this one, with the others on its screen",
       centre - 0.63f * c, SetupEvent::UseOthers, use_others_art},
      {"Share this computer", "See and use it from another one", centre + 0.63f * c,
       SetupEvent::ShareThis, share_this_art},
  };
  ImDrawList* list = ImGui::GetWindowDrawList();
  std::optional<SetupEvent> chosen;
  for (const Choice& choice : choices) {
    // The clickable area reaches 80 below the line the computer stands on, so the title and
    // subtitle under the picture belong to it too.
    const Rect box{choice.x - c / 2, line - card_height(c), choice.x + c / 2, line + 80};
    const auto [activated, hover] = choice_area(ui, box, choice.title);
    // The hover amount becomes the picture's lift. choice_area has to run first, as it produces
    // that amount for this frame.
    choice.art({list, &ui.frame}, choice.x, line, c, hover);
    draw::card_text(ui, choice.title, choice.subtitle, choice.x, line + 20, 1.3f * c);
    if (activated) chosen = choice.event;
  }
  if (chosen) app.setup_event(*chosen);
}

}  // namespace

// Welcome needs the deeper floor because its captions hang below the computers: a card's area ends
// 92 below the standing line, which leaves 58 of the 150.
float setup_floor(bool welcome) {
  return welcome ? 150.f : 96.f;
}

void setup_buttons(draw::Ui& ui, ViewerApp& app, bool first_step, float right, float middle) {
  const std::vector<SetupButton> buttons = setup_buttons(app.setup, ready(app), first_step);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  float width = 0;
  for (const SetupButton& b : buttons) width += button_width(ui.fonts, b);
  // The rules return at least one button, so the subtraction cannot wrap around. Widths of 80 and
  // 60 with a spacing of 8 make a row of 148.
  width += spacing * static_cast<float>(buttons.size() - 1);
  float x = right - width;
  std::optional<SetupEvent> pressed;
  for (const SetupButton& b : buttons) {
    // Each button is centred by its own height, since action and plain buttons can differ in
    // height.
    ImGui::SetCursorScreenPos({x, middle - button_height(ui.fonts, b) / 2});
    const bool clicked =
        b.action ? draw::action_button(b.label).add(ui) : draw::plain_button(b.label).add(ui);
    if (clicked) pressed = b.event;
    x += button_width(ui.fonts, b) + spacing;
  }
  // This may change app.setup at once; setup_screen compares the step afterwards and draws no more
  // of the old one.
  if (pressed) app.setup_event(*pressed);
}

void setup_card(draw::Ui& ui, const Rect& row, std::string_view title, ViewerApp& app,
                bool first_step) {
  constexpr float kIcon = 46;
  // The icon is as high as the header row that setup_screen passes, so the title and the buttons
  // are centred on both.
  draw::app_icon({ImGui::GetWindowDrawList(), &ui.frame},
                 {row.left, row.top, row.left + kIcon, row.top + kIcon});
  const float middle = row.top + kIcon / 2;
  const draw::LaidText heading =
      draw::lay_out(ui.fonts, look::Family::Serif, 40, 0, title, draw::kInk);
  ImGui::SetCursorScreenPos({row.left + kIcon + 16, middle - heading.height / 2});
  draw::add_label(ui, heading);
  setup_buttons(ui, app, first_step, row.right, middle);
}

void setup_screen(draw::Ui& ui, ViewerApp& app, const Rect& area) {
  const Setup step = app.setup;
  if (step == Setup::Done) return;
  const bool first = step == Setup::Welcome;
  const SetupTexts texts = setup_texts(step, ready(app));
  const Rect header{area.left + 42, area.top + 46, area.right - 34, area.top + 46 + 46};
  setup_card(ui, header, texts.title, app, first);
  // The step may have changed by a button; the rest follows on the next frame.
  if (app.setup != step) return;
  const draw::LaidText subtitle =
      draw::lay_out(ui.fonts, look::Family::Proportional, 18, 0, texts.subtitle, draw::kMuted);
  ImGui::SetCursorScreenPos({header.left, header.bottom + 8});
  draw::add_label(ui, subtitle);
  // With the area's bottom at 800, content stands at 650 on Welcome and at 704 on the other steps.
  const float standing = area.bottom - setup_floor(first);
  // The content's bottom is the area's own, not the standing line, so that a step can use the
  // space beside its picture down into the floor band.
  const Rect content{area.left + 34, header.bottom + 8 + subtitle.height + 26, area.right - 34,
                     area.bottom};
  switch (step) {
    case Setup::Welcome:
      welcome_cards(ui, app, content, standing);
      break;
    case Setup::Find:
      computers_page(app, ui, content, standing);
      break;
    case Setup::Share:
      share_panel(app, ui, content, standing);
      break;
    case Setup::Done:
      break;
  }
}

float join_card(draw::Ui& ui, ViewerApp& app, float right, float middle) {
  std::vector<std::string> watching;
  if (app.agent) {
    for (const std::string& name : app.agent->watching()) {
      watching.push_back(shorten_name(visible_name(name)));
    }
  }
  const std::optional<Pill> pill = sharing_pill(watching, app.sharing, ready(app));
  // The same object is measured and later drawn, so its text and padding agree in both places.
  const draw::ActionButton join = draw::action_button("Join a computer");
  const float join_width =
      draw::lay_out(ui.fonts, look::Family::Bold, 15, 0, join.text, draw::kWhite).width +
      2 * join.padding_x;
  // Placed from the right edge inwards. With right at 1000, a join button of 140 and a pill of
  // 180, left becomes 670 and the pill runs from 820 to 1000.
  float left = right - join_width;
  std::optional<std::string> pill_label;
  float pill_width = 0;
  if (pill) {
    // The leading spaces keep the text clear of the dot, and they are part of the measured width.
    pill_label = "    " + pill->text;
    pill_width = draw::lay_out(ui.fonts, look::kButton.family, look::kButton.size, 0, *pill_label,
                               draw::kInk)
                     .width +
                 2 * ImGui::GetStyle().FramePadding.x;
    left -= pill_width + 10;
  }
  ImGui::SetCursorScreenPos({left, middle - 20});
  if (join.add(ui)) app.open_join_dialog();
  if (pill) {
    const float pill_left = left + join_width + 10;
    ImGui::SetCursorScreenPos({pill_left, middle - 20});
    draw::PlainButton button = draw::plain_button(*pill_label);
    button.min_height = 40;
    button.radius = 12;
    if (button.add(ui)) app.tab = Tab::Share;
    // Drawn after the button so that the dot lies on top of its background.
    ImGui::GetWindowDrawList()->AddCircleFilled({pill_left + 20, middle}, 5, pill->dot.packed(),
                                                24);
  }
  return left;
}

}  // namespace qm::viewer
