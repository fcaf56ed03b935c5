/*
 * Lays the saved computers and then the nearby ones into a single grid and draws a card for each,
 * or one joining card when there are none. Every card begins with card_area, which places an
 * invisible button and eases the hover lift, and then paints its picture and text through the
 * window's draw list. A saved card works from a brief locked copy of its connection and acts on
 * the menu and clicks after drawing. Removing a computer changes the list being walked, so that
 * card returns false and the page stops for the frame.
 */
#include "viewer/pages/computers_page.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "viewer/desk_layout.hpp"
#include "viewer/draw/art.hpp"
#include "viewer/draw/captions.hpp"
#include "viewer/draw/describe.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/draw/widgets.hpp"
#include "viewer/pages/captions.hpp"
#include "viewer/pages/desk_layout.hpp"
#include "viewer/pages/names.hpp"
#include "viewer/pages/pair_flow.hpp"
#include "viewer/pages/toolbar_buttons.hpp"
#include "viewer/startup/names.hpp"

namespace qm::viewer {

namespace {

constexpr auto kStalledAfter = std::chrono::seconds(5);
constexpr draw::Colour kNearbyArt{150, 166, 192};
constexpr draw::Colour kPlaceholder{92, 124, 170};
constexpr draw::Colour kShelfShadow{4, 7, 14};
constexpr float kHoverSpeed = 12;  // of the lift, per second

// What a card shows of its connection, copied under the lock once a frame.
struct Copied {
  connection::Status status = connection::Status::Connecting;
  AgentState state;
  bool stalled = false;
  bool relayed = false;
};

// The result is built before the lock is released, so drawing uses one consistent reading and does
// not hold the mutex.
Copied copy_of(Machine& m) {
  std::scoped_lock lock(m.link->guarded().mutex);
  const connection::Shared& shared = m.link->guarded().shared;
  return {shared.status, shared.state, shared.stalled(kStalledAfter), shared.relayed};
}

ImVec2 im(float x, float y) {
  return {x, y};
}

// An interactive card over `box` under the current id: a click, keyboard activation or a
// secondary click, and its hover amount moving toward whether it is hovered or focused.
struct CardInput {
  bool activated = false;
  bool context = false;
  bool focused = false;
  float lift = 0;
};
// Paints nothing itself, so the caller draws the card afterwards. The caller also pushes whatever
// ids are needed to tell cards with the same `id` apart.
CardInput card_area(draw::Ui& ui, const char* id, const draw::Rect& box, std::string label) {
  CardInput out;
  ImGui::SetCursorScreenPos(im(box.left, box.top));
  out.activated = ImGui::InvisibleButton(id, im(box.width(), box.height()));
  // This and the queries below refer to the last item submitted, so no other widget may come
  // between them and the button.
  const ImGuiID item = ImGui::GetItemID();
  const bool hovered = ImGui::IsItemHovered();
  // NavVisible limits the focus ring to keyboard or gamepad navigation; focus left behind by a
  // mouse click does not show it.
  out.focused = ImGui::IsItemFocused() && ImGui::GetIO().NavVisible;
  // The invisible button answers only to the left mouse button by default, so the right one is
  // asked about separately.
  out.context = ImGui::IsItemClicked(ImGuiMouseButton_Right);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ui.frame.shown.add(draw::describe(window::Role::Button, label,
                                    ImRect(im(box.left, box.top), im(box.right, box.bottom)), item,
                                    out.activated));
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // Seeded with the item's id, so each card keeps its own lift from frame to frame. A card without
  // a stored value starts at 0.
  const ImGuiID key = ImHashStr("lift", 0, item);
  const float target = hovered || out.focused ? 1.f : 0.f;
  float lift = storage->GetFloat(key, 0);
  // The share of the remaining distance covered in this frame: at 60 frames a second it is 12 / 60
  // = 0.2. The cap makes a long frame land on the target; half a second would otherwise give 6 and
  // overshoot.
  const float step = std::min(1.f, ImGui::GetIO().DeltaTime * kHoverSpeed);
  lift += (target - lift) * step;
  // Easing alone only creeps closer, so the last hundredth is snapped. The lift then equals the
  // target and the repaint requests below stop.
  if (std::abs(target - lift) < 0.01f) lift = target;
  if (lift != target) ui.frame.request_repaint();
  storage->SetFloat(key, lift);
  out.lift = lift;
  return out;
}

// The band runs from 1 above the line the cards stand on to 12 below it, with a 3 high strip along
// its lower edge.
void shelf(ImDrawList* list, const draw::Rect& area, float line) {
  const draw::Rect band{area.left, line - 1, area.right, line + 12};
  draw::soft_shadow(list, {band, 5, 6, 14, 56.f / 255}, kShelfShadow);
  list->AddRectFilled(im(band.left, band.top), im(band.right, band.bottom),
                      draw::kFloorBand.packed(), 5);
  list->AddRectFilled(im(band.left + 3, band.bottom - 3), im(band.right - 3, band.bottom),
                      draw::kFloorLine.packed(), 2);
}

// The three dots beside a saved computer's name, which open its menu.
bool options_button(draw::Ui& ui, const draw::Rect& name) {
  // The click area is 32 by 28 and starts 6 to the right of the name, since 22 - 16 = 6. Its id
  // "more" is unique only under the ids saved_card has pushed.
  const float cx = name.right + 22, cy = (name.top + name.bottom) / 2;
  const draw::Rect box{cx - 16, cy - 14, cx + 16, cy + 14};
  ImGui::SetCursorScreenPos(im(box.left, box.top));
  const bool clicked = ImGui::InvisibleButton("more", im(box.width(), box.height()));
  ui.frame.shown.add(draw::describe(window::Role::Button, "Options",
                                    ImRect(im(box.left, box.top), im(box.right, box.bottom)),
                                    ImGui::GetItemID(), clicked));
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (ImGui::IsItemHovered() || ImGui::IsItemFocused()) {
    list->AddRectFilled(im(box.left, box.top), im(box.right, box.bottom), draw::kSeparator.packed(),
                        14);
  }
  for (int k = -1; k <= 1; ++k) {
    list->AddCircleFilled(im(cx + 6.f * static_cast<float>(k), cy), 2, draw::kMuted.packed());
  }
  return clicked;
}

// One saved computer's card; false when it was removed, which ends the page's frame.
bool saved_card(ViewerApp& app, draw::Ui& ui, std::size_t index, const CardPlace& place, float w) {
  // A reference into the list, so m must not be used once remove_machine has run below.
  Machine& m = app.machines[index];
  const Copied seen = copy_of(m);
  const std::string name = shorten_name(m.saved.name);
  const float h = card_height(w);
  const draw::Rect box{place.centre_x - w / 2, place.line - h, place.centre_x + w / 2, place.line};
  // The word keeps saved card 0 apart from nearby card 0, as both use the id "card" and count from
  // zero.
  ImGui::PushID("computer");
  ImGui::PushID(static_cast<int>(index));
  const CardInput input = card_area(ui, "card", box, "Open " + visible_name(m.saved.name));
  // Only the first nine cards have a digit: index 0 shows 1 and index 8 shows 9.
  if (index < 9) draw::tooltip(ui, std::string(kShortcutKeys) + "+" + std::to_string(index + 1));

  ImDrawList* list = ImGui::GetWindowDrawList();
  draw::Colour colour = accent(m.saved.color);
  if (seen.status != connection::Status::Connected) colour = draw::mix(colour, draw::kFaded, 0.65f);
  const draw::Rect screen =
      draw::computer_art({list, &ui.frame}, colour, place.centre_x, place.line, w, input.lift);
  // This is the screen inside the artwork, not the larger box that takes the clicks.
  m.card_rect = screen;
  if (input.focused) {
    list->AddRect(im(box.left - 6, box.top - 6), im(box.right + 6, box.bottom + 6),
                  draw::kFocus.packed(), 18, 0, 3);
  }
  // Drawn whatever the status is, so a last picture can remain under the caption's shade after the
  // connection is lost.
  if (m.screen) {
    const draw::Rect picture = fit_picture(screen, static_cast<float>(m.screen->width),
                                           static_cast<float>(m.screen->height));
    list->AddImage(m.screen->imgui_id(), im(picture.left, picture.top),
                   im(picture.right, picture.bottom));
  }
  const std::optional<std::string> problem =
      seen.state.problem ? std::optional(visible_name(*seen.state.problem)) : std::nullopt;
  if (const auto caption = status_text(seen.status, problem, m.screen.has_value(),
                                       m.waking.has_value(), seen.stalled)) {
    list->AddRectFilled(im(screen.left, screen.top), im(screen.right, screen.bottom),
                        draw::kCaptionShade.packed(), 2);
    // A card 420 wide gives scale 1; at 336 or less it stays at 0.8 and from 504 up at 1.2. Below
    // 260 the detail is dropped and only the title remains.
    const float scale = std::clamp(w / 420, 0.8f, 1.2f);
    draw::status_overlay(ui, screen, caption->title, w < 260 ? "" : caption->detail, scale);
  }

  // The copied state may be from an earlier connection, so it is passed on only while connected.
  const AgentState* state = seen.status == connection::Status::Connected ? &seen.state : nullptr;
  const std::string description = card_description(seen.status, state, seen.relayed, m.saved.os);
  const draw::Rect title = draw::card_text(ui, name, description, place.centre_x,
                                           place.line + (place.lowest_row ? 18 : 22), w);
  const bool options = options_button(ui, title);
  // OpenPopup and BeginPopup must see the same id stack, so both come before the ids are popped.
  if (input.context || options) ImGui::OpenPopup("menu");
  bool remove = false;
  if (ImGui::BeginPopup("menu")) {
    machine_menu(ui, seen.status, !m.saved.wake.empty(), app, index, remove);
    ImGui::EndPopup();
  }
  ImGui::PopID();
  ImGui::PopID();
  // The menu only sets the flag. Acting on it here means the popup is closed and the id stack
  // balanced before the early return.
  if (remove) {
    // Removed here, removed from every computer that follows the same account.
    if (const std::optional<std::string>& id = m.saved.machine_id; id && app.accounts.account) {
      // Must come before remove_machine, because id refers into the entry that call takes away.
      app.accounts.account->remove(*id);
      app.accounts.synced_entries.erase(*id);
    }
    app.remove_machine(index);
    app.save_machines();
    return false;
  }
  // Only a computer that needs pairing is sent to pairing; with any other status, Connected
  // included, the click goes through mark_waking and focus_machine.
  if (input.activated) {
    if (seen.status == connection::Status::NeedsPairing) {
      app.begin_pair_again(index);
    } else {
      app.mark_waking(index);
      app.focus_machine(index);
    }
  }
  return true;
}

void nearby_card(ViewerApp& app, draw::Ui& ui, std::size_t position, const Nearby& nearby,
                 const CardPlace& place, float w) {
  const std::string name = visible_name(nearby.name);
  const float h = card_height(w);
  const draw::Rect box{place.centre_x - w / 2, place.line - h, place.centre_x + w / 2, place.line};
  // Known by its place: its identifier may be empty, and two such computers would share one.
  ImGui::PushID("nearby");
  ImGui::PushID(static_cast<int>(position));
  const CardInput input = card_area(ui, "card", box, "Pair with " + name);
  // The ids can go at once, since nothing further down in this card is an item that needs them;
  // the lift and focus are already in input.
  ImGui::PopID();
  ImGui::PopID();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const draw::Rect screen =
      draw::computer_art({list, &ui.frame}, kNearbyArt, place.centre_x, place.line, w, input.lift);
  if (input.focused) {
    list->AddRect(im(box.left - 6, box.top - 6), im(box.right + 6, box.bottom + 6),
                  draw::kFocus.packed(), 18, 0, 3);
  }
  list->AddRectFilled(im(screen.left, screen.top), im(screen.right, screen.bottom),
                      draw::kWhite.packed(), 2);
  // The text size, from which the rest is measured. A card 300 wide gives 21: the heading is
  // centred 18.9 above the middle, and the pill 23.1 below it, 105 wide and 39.9 high.
  const float y = std::clamp(0.07f * w, 14.f, 24.f);
  const float cx = (screen.left + screen.right) / 2, cy = (screen.top + screen.bottom) / 2;
  const draw::LaidText ready = draw::heavy_text(ui.fonts, "Ready to pair", draw::kInk, y);
  ready.paint(list, {cx - ready.width / 2, cy - 0.9f * y - ready.height / 2});
  const draw::Rect pill{cx - 2.5f * y, cy + 1.1f * y - 0.95f * y, cx + 2.5f * y,
                        cy + 1.1f * y + 0.95f * y};
  list->AddRectFilled(im(pill.left, pill.top), im(pill.right, pill.bottom), draw::kInk.packed(),
                      pill.height() / 2);
  const draw::LaidText enter =
      draw::lay_out(ui.fonts, look::Family::Bold, 0.72f * y, 0, "Enter code", draw::kWhite);
  enter.paint(list, {cx - enter.width / 2, (pill.top + pill.bottom - enter.height) / 2});
  draw::card_text(ui, name, system_label(nearby.os), place.centre_x,
                  place.line + (place.lowest_row ? 18 : 22), w);
  if (input.activated) open_pair_with(app, nearby);
}

void join_card(ViewerApp& app, draw::Ui& ui, const CardPlace& place, float w) {
  // The only card on the page, so its width is capped where a grid of one column could make it
  // very large.
  const float width = std::min(w, 440.f);
  const float h = card_height(width);
  const draw::Rect box{place.centre_x - width / 2, place.line - h, place.centre_x + width / 2,
                       place.line};
  const CardInput input = card_area(ui, "join first", box, "Join a computer");
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The outline changes colour in one step when the lift passes halfway, rather than blending with
  // it.
  const draw::Colour colour = input.lift > 0.5f ? draw::kInk : kPlaceholder;
  const draw::Rect lid =
      draw::placeholder_art({list, &ui.frame}, colour, place.centre_x, place.line, width);
  // Raised by 22 to make room for the title, whose centre lies 60 below the circle's and so 38
  // below the middle of the lid.
  const float cx = (lid.left + lid.right) / 2, cy = (lid.top + lid.bottom) / 2 - 22;
  list->AddCircleFilled(im(cx, cy), 32, draw::kInk.packed(), 48);
  list->AddLine(im(cx - 15, cy), im(cx + 15, cy), draw::kWhite.packed(), 4);
  list->AddLine(im(cx, cy - 15), im(cx, cy + 15), draw::kWhite.packed(), 4);
  const draw::LaidText title =
      draw::lay_out(ui.fonts, look::Family::Bold, 19, 0, "Join your first computer", draw::kInk);
  title.paint(list, {cx - title.width / 2, cy + 60 - title.height / 2});
  draw::card_text(ui, "",
                  "Open Quillmere on your other laptop and choose Share. It shows up here by "
                  "itself.",
                  place.centre_x, place.line + 22, width + 120);
  if (input.activated) open_join_dialog(app);
}

}  // namespace

void computers_page(ViewerApp& app, draw::Ui& ui, const draw::Rect& area, float bottom) {
  // Fetched once, so the count behind the layout and the loop that draws these cards agree for the
  // whole frame.
  const std::vector<Nearby> nearby = app.nearby_unpaired();
  const std::size_t saved = app.machines.size();
  const std::size_t count = saved + nearby.size();
  const Columns layout = desk_columns(count, area, bottom);
  const float w = layout.card_width;
  ImDrawList* list = ImGui::GetWindowDrawList();
  // At least one, as it is the divisor on the next line.
  const std::size_t columns = static_cast<std::size_t>(std::max(layout.columns, 1));
  // Rounds up: 7 cards in 3 columns give (7 + 2) / 3 = 3 rows. An empty page counts as one row and
  // so gets no shelf.
  const std::size_t rows = (std::max<std::size_t>(count, 1) + columns - 1) / columns;
  // Leaves out the last row, which stands on the floor line. The first card of each other row
  // supplies the shelf's height, and drawing shelves first puts the cards in front of them.
  for (std::size_t row = 0; row + 1 < rows; ++row) {
    shelf(list, area, card_place(row * columns, count, layout, area, bottom).line);
  }
  if (count == 0) {
    // Placed as card 0 of 1, although count is 0, because the invitation takes up one place
    // itself.
    join_card(app, ui, card_place(0, 1, layout, area, bottom), w);
    return;
  }
  for (std::size_t i = 0; i < saved; ++i) {
    // After a removal, count, layout and the later indices are out of date, so the nearby cards
    // are skipped for this frame too.
    if (!saved_card(app, ui, i, card_place(i, count, layout, area, bottom), w)) return;
  }
  for (std::size_t j = 0; j < nearby.size(); ++j) {
    // Nearby cards continue the numbering: after 4 saved computers, the first nearby one takes
    // place 4.
    nearby_card(app, ui, j, nearby[j], card_place(saved + j, count, layout, area, bottom), w);
  }
}

}  // namespace qm::viewer
