// The desk: the focused computer's screen (or two side by side) as large as the window
// allows, its bar, captions, memory banner and bottom line, and the input sent to it.
#include <imgui.h>

#include <cmath>

#include "viewer/app/app.hpp"
#include "viewer/desk_layout.hpp"
#include "viewer/draw/captions.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/draw/widgets.hpp"
#include "viewer/forward_input.hpp"
#include "viewer/pages/captions.hpp"
#include "viewer/pages/toolbar.hpp"
#include "viewer/shortcuts.hpp"
#include "viewer/startup/names.hpp"
#include "viewer/title_bar.hpp"

namespace qm::viewer {

namespace {

constexpr auto kStalledAfter = std::chrono::seconds(5);

// What the desk reads of a computer's connection, copied under its lock.
struct Seen {
  connection::Status status = connection::Status::Connecting;
  AgentState state;
  bool stalled = false;
  std::string os;
  std::optional<connection::Transfer> transfer;  // the first one in progress
};

// Everything is copied in one go under the lock, so drawing and sending can go on without holding
// it and the fields agree with each other. The os stays empty until a hello has arrived, and
// transfer stays unset when none is active.
Seen seen(Machine& m) {
  std::scoped_lock lock(m.link->guarded().mutex);
  const connection::Shared& shared = m.link->guarded().shared;
  Seen out{shared.status, shared.state, shared.stalled(kStalledAfter), {}, {}};
  if (shared.hello) out.os = shared.hello->os;
  for (const connection::Transfer& t : shared.transfers) {
    if (t.active()) {
      out.transfer = t;
      break;
    }
  }
  return out;
}

ImVec2 im(draw::Point p) {
  return {p.x, p.y};
}

}  // namespace

// Draws the focused computer, then forwards input to it. The toolbar and the mouse can both move
// the focus on the way, so index is read again from focused after each, and the function returns
// as soon as nothing is focused.
void ViewerApp::desk_view(draw::Ui& ui, const draw::Rect& area, std::size_t index,
                          bool shortcut_taken) {
  window::Frame& frame = ui.frame;
  const Clock::time_point now = Clock::now();
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled({area.left, area.top}, {area.right, area.bottom}, kDeskBackground.packed());

  // 1. The bar: the way back to the list, and the drag handle of the window.
  const draw::Rect board = desk_area(area, frame.input.fullscreen);
  if (!frame.input.fullscreen) {
    title_bar_drag(ui, {area.left, area.top, area.right, board.top});
    ImGui::SetCursorScreenPos({area.left + 84, area.top + 6});
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(13, 6));
    const bool back = desk_button(ui, "Your desk", 0, kDeskBarHeight - 12);
    draw::tooltip(ui, back_to_desk_tooltip());
    // Popped before either return below, so the style stack is balanced on every way out.
    ImGui::PopStyleVar();
    if (!back) {
      const float after = ImGui::GetItemRectMax().x + 6;
      session_toolbar(*this, ui, index,
                      {after, area.top + 6, area.right - 10, area.top + kDeskBarHeight - 6});
      // A tab may have focused another computer, or "Your desk" gone back to the list.
      if (!focused) return;
      index = *focused;
    }
    if (back) {
      back_to_list(now);
      return;
    }
  }

  // Read after the bar, since a click there may have changed index.
  Seen focused_seen = seen(machines[index]);
  const std::string focused_name = shorten_name(machines[index].saved.name);

  // 2. Files over the window, and files dropped on it.
  if (frame.input.files_over || !frame.input.hovered_files.empty()) {
    // The foreground list is painted over the window's own content, so the veil covers the panes
    // even though they are drawn later in this function.
    ImDrawList* top = ImGui::GetForegroundDrawList();
    top->AddRectFilled({board.left, board.top}, {board.right, board.bottom},
                       kFileDropVeil.packed());
    const draw::LaidText text = draw::heavy_text(
        ui.fonts, drop_text(focused_seen.state.can_share_files, focused_name), draw::kWhite, 28);
    text.paint(top, {(board.left + board.right - text.width) / 2,
                     (board.top + board.bottom - text.height) / 2});
  }
  if (focused_seen.state.can_share_files) {
    for (const std::string& path : frame.input.dropped_files) {
      // A file that can't be sent leaves its error as the hint and the loop goes on. If several
      // fail, the last error is the one that stays.
      if (auto sent = machines[index].link->send_file(path); !sent) {
        hint = std::pair{sent.error().message(), now};
      }
    }
  }

  // 3. The panes.
  std::vector<Pane> panes;
  // Both indices must still be in the list; otherwise the single pane below is used and split is
  // left as it is.
  if (split && split->left < machines.size() && split->right < machines.size()) {
    const SplitPanes cut = split_panes(board, split->ratio);
    ImGui::SetCursorScreenPos({cut.divider.left, cut.divider.top});
    // ImGui asserts on an invisible button of zero size, so the height is kept at 1 or more when
    // the window leaves no room.
    ImGui::InvisibleButton("divider", {cut.divider.width(), std::max(cut.divider.height(), 1.f)});
    const bool active = ImGui::IsItemActive(), hovered = ImGui::IsItemHovered();
    if (hovered || active) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    // The item stays active while the button is held, even when the pointer runs ahead of the
    // divider. The panes were already cut from the old ratio, so the new one shows on the next
    // frame.
    if (active) split->ratio = divider_ratio(ImGui::GetIO().MousePos.x, board);
    list->AddRectFilled({cut.divider.left, cut.divider.top},
                        {cut.divider.right, cut.divider.bottom},
                        (hovered || active ? draw::kWhite : kSlate).packed());
    panes = {{cut.left, split->left}, {cut.right, split->right}};
  } else {
    panes = {{board, index}};
  }

  // 4. The keyboard follows the mouse.
  if (const auto follow = pane_to_focus(panes, frame.input.pointer, index, split.has_value(),
                                        !desk.held_buttons.empty(), dialog_open())) {
    // For a computer that is already in the split, focus_machine leaves both sides alone, so the
    // panes built above still hold. It also releases held input on the computer being left.
    focus_machine(*follow, now);
    if (!focused) return;
    index = *focused;
  }

  // 5. Each computer.
  for (const Pane& pane : panes) desk_pane(ui, pane.computer, pane.rect, panes.size() > 1);

  // 6. The bottom line.
  if (!dialog_open()) {
    std::optional<std::string> transfer;
    if (const auto& t = focused_seen.transfer) {
      transfer = transfer_line(t->sending, shorten_name(t->name), t->done, t->size);
    }
    std::optional<Hint> shown_hint;
    if (hint) shown_hint = Hint{hint->first, hint->second};
    const auto line = bottom_line(
        transfer, shown_hint, focus_hint_until, focused_seen.state.problem.has_value(),
        shortcut_hint(focused_seen.state.control_allowed, machines.size(), split.has_value()), now);
    if (line) {
      draw::banner_pill(ui, board, line->text, draw::kWhite);
      if (line->redraw_at) {
        // Rounded up, so that the window doesn't wake a fraction too early and find the line
        // unchanged: 1500.4 ms left asks for 1501 ms. A time already past gives zero, not a
        // negative wait.
        frame.handle.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(
            std::max(*line->redraw_at - now, Clock::duration::zero())));
      }
    }
  }

  // 7. Input for the focused computer.
  desk_input(ui, index, shortcut_taken);
}

// Lays the pane out from the top: name label, memory banner, then the picture in what is left,
// with the caption or problem over it. It leaves the picture's place in picture_rect for
// desk_input and focus_transition.
void ViewerApp::desk_pane(draw::Ui& ui, std::size_t index, const draw::Rect& pane,
                          bool side_by_side) {
  Machine& m = machines[index];
  ImDrawList* list = ImGui::GetWindowDrawList();
  const std::string name = shorten_name(m.saved.name);
  // Two panes can hold buttons with the same label, such as "Pair again". The index keeps their
  // ImGui ids apart; the matching PopID is at the end, so a return added between would unbalance
  // the stack.
  ImGui::PushID(static_cast<int>(index));

  // The name label, side by side only.
  if (side_by_side) {
    const bool is_focused = focused == index;
    const draw::LaidText text =
        draw::lay_out(ui.fonts, look::Family::Bold, 14, 0, name, is_focused ? kDarkInk : kPaleInk);
    const LabelPill pill = label_pill(
        {pane.left, pane.top, pane.right, pane.top + kLabelStripHeight}, text.width, text.height);
    list->AddRectFilled({pill.pill.left, pill.pill.top}, {pill.pill.right, pill.pill.bottom},
                        (is_focused ? draw::kWhite : kSlate).packed(), pill.rounding);
    list->AddCircleFilled(im(pill.dot), pill.dot_radius, accent(m.saved.color).packed());
    text.paint(list, pill.text);
  }

  // One copy serves the whole pane, so banner, caption and button all speak of the same moment.
  const Seen s = seen(m);
  // Strain reported before a connection dropped is ignored until the status is Connected again.
  const std::optional<Strain> strain =
      s.status == connection::Status::Connected ? s.state.strain : std::nullopt;
  const auto banner = memory_banner(strain, m.strain_choice, name,
                                    strain ? shorten_name(strain->program) : std::string());
  // The room for the label and the banner is taken off here, so both must be decided before the
  // picture is fitted.
  const draw::Rect area = computer_area(pane, side_by_side, banner.has_value());

  // The memory banner.
  if (banner) {
    const draw::Rect band = banner_band(pane, side_by_side);
    list->AddRectFilled({band.left, band.top}, {band.right, band.bottom}, kSlate.packed());
    const draw::Rect inner{band.left + 16, band.top + 8, band.right - 16, band.bottom - 8};
    const float button_height = inner.height();
    // Gives the label's width plus the frame padding on both sides: a label 80 wide with padding 8
    // needs 96.
    const auto width_of = [&](const std::string& label) {
      return draw::lay_out(ui.fonts, look::kButton.family, look::kButton.size, 0, label, kSlate)
                 .width +
             2 * ImGui::GetStyle().FramePadding.x;
    };
    // The row is laid out from the right, and right holds the left edge of what has been placed so
    // far. With the inner edge at 800, a first button of 100 starts at 700, a stop button of 120
    // at 572, and the text may run to 560.
    float right = inner.right;
    const float first_width = width_of(banner->first_button);
    right -= first_width;
    ImGui::SetCursorScreenPos({right, inner.top});
    if (desk_button(ui, banner->first_button, first_width, button_height)) {
      // Reads the strain without a check, so it relies on memory_banner giving no banner when
      // there is no strain. The banner was built from the earlier choice and changes on the next
      // frame.
      m.strain_choice = after_first_button(*strain);
    }
    if (banner->stop_button) {
      const float stop_width = width_of(*banner->stop_button);
      right -= 8 + stop_width;
      ImGui::SetCursorScreenPos({right, inner.top});
      if (desk_button(ui, *banner->stop_button, stop_width, button_height)) {
        // The choice made so far goes in and a new one comes out. A click may change just the
        // choice; the stop message goes out when the result names something to stop.
        const StopClick click = after_stop_button(*strain, m.strain_choice);
        m.strain_choice = click.choice;
        if (click.stop) m.link->send(ViewerMessage::StopProgram{*click.stop});
      }
    }
    // Whatever the buttons leave is the wrapping width, kept at 1 or more for a window too narrow
    // to hold both.
    const draw::WrappedText text = draw::wrap(ui.fonts, look::Family::Bold, 15, 0, banner->text,
                                              kAmber, std::max(right - 12 - inner.left, 1.f));
    text.paint(list, {inner.left, (inner.top + inner.bottom - text.height) / 2});
    ui.frame.shown.add({window::Role::Label, banner->text, std::nullopt, inner.left, inner.top,
                        text.width, text.height});
  }

  // The picture, as large as fits.
  if (m.screen) {
    // Kept on the machine because it is needed after this call: desk_input maps the pointer with
    // it, and focus_transition uses it as the full-size end of the zoom.
    m.picture_rect = fit_picture(area, static_cast<float>(m.screen->width),
                                 static_cast<float>(m.screen->height));
    list->AddImage(m.screen->imgui_id(), {m.picture_rect.left, m.picture_rect.top},
                   {m.picture_rect.right, m.picture_rect.bottom});
    ui.frame.shown.add({window::Role::Image, name, std::nullopt, m.picture_rect.left,
                        m.picture_rect.top, m.picture_rect.width(), m.picture_rect.height()});
  } else {
    // Without a picture the whole area stands in, so that no rectangle from an earlier picture or
    // window size is left behind.
    m.picture_rect = area;
  }

  // What the connection says over it.
  // What the other computer says is shown without characters that hide or turn text.
  const std::optional<std::string> problem =
      s.state.problem ? std::optional(shown_text(*s.state.problem)) : std::nullopt;
  const auto caption =
      status_text(s.status, problem, m.screen.has_value(), m.waking.has_value(), s.stalled);
  // A caption shades the whole area and takes the place of the problem pill below, so the two
  // don't overlap.
  if (caption) {
    list->AddRectFilled({area.left, area.top}, {area.right, area.bottom}, kCaptionShade.packed());
    draw::status_overlay(ui, area, caption->title, caption->detail, 1.5f);
    if (s.status == connection::Status::NeedsPairing) {
      const draw::Rect button = pair_again_button(area);
      ImGui::SetCursorScreenPos({button.left, button.top});
      if (desk_button(ui, "Pair again", button.width(), button.height())) {
        begin_pair_again(index);
      }
    }
  } else if (problem) {
    draw::banner_pill(ui, area, *problem, kAmber);
  }
  ImGui::PopID();
}

// Sends this frame's events to one computer. Nothing is forwarded when a shortcut used the keys, a
// knock is waiting or a dialog is open, so those key presses don't reach the other computer as
// well.
void ViewerApp::desk_input(draw::Ui& ui, std::size_t index, bool shortcut_taken) {
  if (shortcut_taken || knock_seen || dialog_open() || index >= machines.size()) return;
  Machine& m = machines[index];
  const Seen s = seen(m);
  const window::Input& input = ui.frame.input;
  ForwardContext context;
  // Permission left over from a connection that has dropped doesn't count; the status must be
  // Connected too.
  context.control = s.status == connection::Status::Connected && s.state.control_allowed;
  context.has_keyboard = input.focused;
  context.remote_os = s.os;
  context.target = m.picture_rect;
  context.modifiers = modifiers_of(input.modifiers);
  std::string last_clipboard = m.last_clipboard.value_or(std::string());
  Forwarded out = forward_input(desk, context, input.events, last_clipboard, take_shortcuts);
  // An unset clipboard stays unset as long as the text is still empty, so "nothing yet" is kept
  // apart from a known empty text. Once set, it is written back each time.
  if (!last_clipboard.empty() || m.last_clipboard) m.last_clipboard = std::move(last_clipboard);
  for (ViewerMessage& message : out.messages) m.link->send(std::move(message));
  if (out.hint) hint = std::pair{std::move(*out.hint), Clock::now()};
}

}  // namespace qm::viewer
