// The window shell: what each frame does before drawing, and the order it draws in.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "viewer/app/app.hpp"
#include "viewer/desk_layout.hpp"
#include "viewer/draw/art.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/draw/widgets.hpp"
#include "viewer/pages/account_tab.hpp"
#include "viewer/pages/computers_page.hpp"
#include "viewer/pages/help_tab.hpp"
#include "viewer/pages/intro.hpp"
#include "viewer/pages/knock_dialog.hpp"
#include "viewer/pages/page_column.hpp"
#include "viewer/pages/pair_flow.hpp"
#include "viewer/pages/setup.hpp"
#include "viewer/pages/share_tab.hpp"
#include "viewer/shortcuts.hpp"
#include "viewer/startup/names.hpp"
#include "viewer/startup/screenshot.hpp"
#include "viewer/title_bar.hpp"

namespace qm::viewer {

namespace {

constexpr std::chrono::seconds kPermissionsEvery{1};
constexpr draw::Colour kMutedTab{76, 102, 146};

// Whether the focused computer lets this viewer control it, read under its lock.
bool control_of(Machine& m) {
  // The status is checked along with the permission, which may be left over from an earlier
  // connection.
  std::scoped_lock lock(m.link->guarded().mutex);
  const connection::Shared& shared = m.link->guarded().shared;
  return shared.status == connection::Status::Connected && shared.state.control_allowed;
}

}  // namespace

// Settles the state that drawing relies on: finished screenshots, permissions, key capture, a
// waiting knock and arrived files.
void ViewerApp::logic(window::Frame& frame) {
  for (const window::Event& event : frame.input.events) {
    if (const auto* taken = std::get_if<window::ScreenshotTaken>(&event)) {
      screenshot_taken(*taken, frame.handle);
    }
  }
  const Clock::time_point now = Clock::now();
  if (background) {
    // Started at login: the window stays out of the way until someone asks for it.
    frame.handle.send(window::Command::minimise());
    // Cleared at once, so the window is minimised a single time and stays up when someone opens
    // it.
    background = false;
  }
  // Both permissions are asked for together, at most about once a second and not on every frame,
  // so a change made while the program runs is still noticed.
  if (now - permissions_read_at > kPermissionsEvery) {
    screen_granted = services_.screen_granted();
    accessibility_granted = services_.control_granted();
    permissions_read_at = now;
  }
  // This runs on every frame while the permission holds, so start_key_tap must cope with being
  // called again.
  if (accessibility_granted && !demo) start_key_tap(frame.handle);
  // The order matters: the index is checked before machines is read, and control_of takes the
  // connection's lock after the cheaper tests have passed.
  const bool capturing = frame.input.focused && focused && *focused < machines.size() &&
                         control_of(machines[*focused]) && !dialog_open() && !knock_seen;
  set_capture(capturing, frame);

  const std::optional<agent::KnockShown> waiting =
      agent ? agent->knocking() : std::optional<agent::KnockShown>();
  if (come_forward_for_knock(knock_seen, waiting ? std::optional(waiting->id) : std::nullopt, now,
                             frame.handle)) {
    // desk_input stops forwarding while a knock is waiting, so a key held at that moment would
    // never be seen to come up. The releases are sent here instead.
    release_held_input();
  }
  knock.follow(waiting, now);
  if (agent) {
    for (const agent::Arrived& arrived : agent->take_arrived()) {
      // There is one notice, so when several files arrive together the last one is shown.
      notice = arrived_notice(shorten_name(arrived.sender), arrived.path);
    }
  }
  keep_open_while_sharing(frame.input, sharing, quitting, frame.handle);
}

// Runs before anything is drawn, so a change of focus shows in the same frame. shortcut_taken goes
// back to the caller and on to desk_input, which then forwards nothing.
void ViewerApp::desk_shortcuts(window::Frame& frame, bool& shortcut_taken) {
  const std::vector<window::Event>& events = frame.input.events;
  if (!dialog_open() && !knock_seen) {
    if (const auto action = desk_action(events, machines.size())) {
      // Set even if the action turns out to change nothing, such as side by side with no partner
      // to show: the keys are still used up.
      shortcut_taken = true;
      using Kind = DeskAction::Kind;
      switch (action->kind) {
        case Kind::BackToDesk:
          back_to_list();
          frame.handle.send(window::Command::fullscreen(false));
          break;
        case Kind::Focus:
          focus_machine(action->computer);
          break;
        case Kind::NextDisplay:
          next_display();
          break;
        case Kind::FullScreen:
          // Toggles from the state this frame reported; the window changes once the command is
          // carried out.
          frame.handle.send(window::Command::fullscreen(!frame.input.fullscreen));
          break;
        case Kind::SideBySide:
          toggle_side_by_side();
          break;
      }
    }
  }
  // With a computer focused these keys are that computer's.
  if (focused && !dialog_open()) return;
  if (const auto key = app_key(events)) {
    if (*key == AppKey::Quit) {
      // Set before the close is sent, because logic hands this flag to keep_open_while_sharing,
      // which must be able to tell quitting from closing the window.
      quitting = true;
      frame.handle.send(window::Command::close());
    } else {
      frame.handle.send(window::Command::minimise());
    }
  }
}

// Handles shortcuts, updates the screens, draws the shell, then lays the zoom and the intro over
// it. Until the fonts are there, just the plain background is drawn.
void ViewerApp::ui(window::Frame& frame) {
  const Clock::time_point now = Clock::now();
  bool shortcut_taken = false;
  desk_shortcuts(frame, shortcut_taken);

  if (frame.textures) {
    // Made on the first frame that offers textures and kept from then on.
    if (!window_screens_) window_screens_ = std::make_unique<WindowScreens>(*frame.textures);
    FrameFacts facts;
    facts.content_width = frame.input.width;
    facts.pixels_per_point = ImGui::GetIO().DisplayFramebufferScale.x;
    facts.now = now;
    tick(*window_screens_, facts);
  }

  const ImVec2 size = ImGui::GetIO().DisplaySize;
  const draw::Rect whole{0, 0, size.x, size.y};
  if (fonts_) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(size);
    // This and the next push are undone together by PopStyleVar(2) after End. They let the shell
    // reach the window's edges without padding or border.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("shell", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    draw::Ui ui{frame, *fonts_};
    // An index past the end of the list falls through to the pages, so desk_view can use it
    // unchecked.
    if (focused && *focused < machines.size()) {
      desk_view(ui, whole, *focused, shortcut_taken);
    } else {
      ImDrawList* list = ImGui::GetWindowDrawList();
      list->AddRectFilled({whole.left, whole.top}, {whole.right, whole.bottom},
                          draw::kWindowBackground.packed());
      // The floor: taller on the first setup step, and only on the Desk and Share tabs once
      // set up.
      const bool set_up = setup == Setup::Done;
      const float floor = setup_floor(setup == Setup::Welcome);
      if (!set_up || tab == Tab::Desk || tab == Tab::Share) {
        list->AddRectFilled({whole.left, whole.bottom - floor}, {whole.right, whole.bottom},
                            draw::kFloorBand.packed());
        list->AddRectFilled({whole.left, whole.bottom - floor},
                            {whole.right, whole.bottom - floor + 3}, draw::kFloorLine.packed());
      }
      title_bar_drag(ui, {whole.left, whole.top, whole.right, whole.top + 34});
      // The pages are drawn here as they join the window.
      if (set_up) {
        top_bar(ui, whole);
        // Returns where the page may start: at 98 with no notice, at 98 + 42 = 140 below one.
        const float content = notice_row(ui, whole, whole.top + 98);
        tab_page(ui, {whole.left + 34, content, whole.right - 34, whole.bottom}, whole.bottom - 96);
      } else {
        setup_screen(ui, *this, whole);
      }
    }
    // The pairing dialog, then the knock over everything else. Both are the window's modal
    // cards, of which one shows at a time: a waiting knock hides the pairing card, which comes
    // back as it was once the knock is answered.
    const std::optional<agent::KnockShown> waiting =
        agent ? agent->knocking() : std::optional<agent::KnockShown>();
    if (waiting) {
      // Using agent here is sound because waiting can hold a value only when there is an agent.
      knock_dialog(ui, *waiting, shorten_name(waiting->name), knock, *agent, now);
    } else {
      update_pair_dialog(*this, ui);
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
  } else {
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), size,
                                                  draw::kWindowBackground.packed());
  }
  // Comes after the shell, so that the picture_rect it zooms to or from is the one desk_view set
  // in this frame.
  focus_transition(frame, now);
  if (intro && fonts_ && !draw_intro(*intro, frame, *fonts_)) intro.reset();
  // A waiting knock wakes the window often enough for its dialog's delay to end on time.
  if (knock_seen) frame.handle.request_repaint_after(std::chrono::milliseconds(500));
  screenshot_step(frame.handle, now);
}

void ViewerApp::tab_page(draw::Ui& ui, const draw::Rect& page, float floor) {
  switch (tab) {
    case Tab::Desk:
      computers_page(*this, ui, page, floor);
      break;
    case Tab::Share:
      share_panel(*this, ui, page, floor);
      break;
    case Tab::Account: {
      // Built on the first visit to the tab and kept, so later frames go on with the same slots.
      if (!account_slots) account_slots = app_account(*this);
      ImGui::SetCursorScreenPos({page.left, page.top});
      // Declared outside the block so that the click outlives the column. The column is closed
      // before sign_out changes the slots it was drawn from.
      bool signing_out = false;
      {
        PageColumn column(std::min(page.width(), 640.f), 10);
        signing_out = account_tab(ui, *account_slots);
      }
      if (signing_out) sign_out(*account_slots);
      break;
    }
    case Tab::Help: {
      // The area stays open until the end of this case; its content is skipped when ImGui reports
      // it as not visible.
      ScrollArea area("help", {page.left, page.top, page.right, page.bottom - 20});
      if (area.shown) help_page(*this, ui);
      break;
    }
  }
}

void ViewerApp::top_bar(draw::Ui& ui, const draw::Rect& window) {
  const draw::Rect row{window.left + 34, window.top + 38, window.right - 34, window.top + 82};
  const float middle = (row.top + row.bottom) / 2;
  ImDrawList* list = ImGui::GetWindowDrawList();
  constexpr float kIcon = 38, kGap = 26;
  draw::app_icon({list, &ui.frame},
                 {row.left, middle - kIcon / 2, row.left + kIcon, middle + kIcon / 2});
  float x = row.left + kIcon + kGap;
  constexpr std::array<std::pair<Tab, const char*>, 4> kTabs{
      {{Tab::Desk, "Desk"}, {Tab::Share, "Share"}, {Tab::Account, "Account"}, {Tab::Help, "Help"}}};
  for (const auto& [which, caption] : kTabs) {
    // A skipped tab doesn't move x, so the next one closes the gap.
    if (which == Tab::Account && !services_.relay_available()) continue;
    const draw::LaidText text = draw::heavy_text(ui.fonts, caption, draw::kInk, 32);
    const draw::Rect box{x, middle - text.height / 2, x + text.width, middle + text.height / 2};
    ImGui::SetCursorScreenPos({box.left, box.top});
    const bool clicked = ImGui::InvisibleButton(caption, {text.width, text.height});
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // An invisible button draws nothing of its own, so the keyboard focus ring is drawn by hand,
    // and just while keyboard navigation is showing.
    if (ImGui::IsItemFocused() && ImGui::GetIO().NavVisible) {
      list->AddRect({box.left - 5, box.top - 5}, {box.right + 5, box.bottom + 5},
                    draw::kFocus.packed(), 10, 0, 2.5f);
    }
    text.paint(list, {box.left, box.top}, tab == which || hovered ? draw::kInk : kMutedTab);
    ui.frame.shown.add({window::Role::Button,
                        caption,
                        tab == which,
                        box.left,
                        box.top,
                        box.width(),
                        box.height(),
                        true,
                        {},
                        clicked});
    // ui draws the page after this bar, so the new tab's page appears in the same frame as the
    // click.
    if (clicked) tab = which;
    // Captions sit one gap apart by their measured widths. With the row at 34 the first starts at
    // 34 + 38 + 26 = 98; if it is 100 wide, the next starts at 224.
    x = box.right + kGap;
  }
  join_card(ui, *this, row.right, middle);
}

float ViewerApp::notice_row(draw::Ui& ui, const draw::Rect& window, float top) {
  if (!notice) return top;
  const draw::Rect row{window.left + 34, top, window.right - 34, top + 34};
  const float middle = (row.top + row.bottom) / 2;
  const draw::PlainButton dismiss = draw::plain_button("Dismiss");
  const draw::LaidText text =
      draw::lay_out(ui.fonts, look::Family::Bold, 15, 0, *notice, draw::kAlert);
  text.paint(ImGui::GetWindowDrawList(), {row.left, middle - text.height / 2});
  ui.frame.shown.add({window::Role::Label, *notice, std::nullopt, row.left,
                      middle - text.height / 2, text.width, text.height});
  const float button_height = ImGui::GetFrameHeight();
  ImGui::SetCursorScreenPos({row.left + text.width + 12, middle - button_height / 2});
  // The text was laid out and painted before this, so clearing the notice is harmless here. The
  // row keeps its room for this frame and the page moves up on the next.
  if (dismiss.add(ui)) notice.reset();
  return top + 42;
}

// Draws one step of the zoom between a computer's card and its full picture, worked out from the
// time since the change and not from a frame count, so a slow frame skips ahead.
void ViewerApp::focus_transition(window::Frame& frame, Clock::time_point now) {
  if (!focus_change) return;
  const FocusChange change = *focus_change;
  const double seconds = std::chrono::duration<double>(now - change.at).count();
  // The list may have become shorter since the change was recorded. Without the machine or its
  // picture, step stays empty and the zoom ends below.
  const Machine* m = change.index < machines.size() ? &machines[change.index] : nullptr;
  std::optional<TransitionFrame> step;
  if (m && m->screen) {
    step = transition_frame(seconds, change.zoom_in, m->card_rect,
                            static_cast<float>(m->screen->width),
                            static_cast<float>(m->screen->height), m->picture_rect);
  }
  if (!step) {
    focus_change.reset();
    return;
  }
  ImDrawList* list = ImGui::GetForegroundDrawList();
  if (step->backdrop) {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    list->AddRectFilled({0, 0}, size, step->backdrop->packed());
  }
  list->AddImage(m->screen->imgui_id(), {step->picture.left, step->picture.top},
                 {step->picture.right, step->picture.bottom});
  // Asks for the next frame until no step comes back; without it the zoom would stand still when
  // there is no input.
  frame.request_repaint();
}

// Waits for the set time, then asks the window for a capture. The picture comes back later as an
// event, which logic passes to screenshot_taken.
void ViewerApp::screenshot_step(const window::Handle& handle, Clock::time_point now) {
  if (!screenshot) return;
  // The cast drops part seconds: 1.9 s counts as 1 s.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - screenshot->second);
  if (waited < kScreenshotWait) {
    // Keeps frames coming during the wait, which might otherwise not be noticed to end in an idle
    // window.
    handle.request_repaint_after(std::chrono::milliseconds(50));
    return;
  }
  // Moving the path here marks a capture as under way, and clearing screenshot keeps later frames
  // from asking again.
  capturing_ = std::move(screenshot->first);
  screenshot.reset();
  quitting = true;
  for (const std::string& line : latency_lines()) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  handle.send(window::Command::capture());
}

void ViewerApp::screenshot_taken(const window::ScreenshotTaken& taken,
                                 const window::Handle& handle) {
  // A picture that screenshot_step didn't ask for is ignored.
  if (!capturing_) return;
  const std::filesystem::path path = std::move(*capturing_);
  // A moved-from optional still holds a value, so it is cleared by hand; a second event would
  // otherwise be saved under a moved-from path.
  capturing_.reset();
  // A capture without an image becomes a failed result, so both kinds of failure are reported in
  // one place below.
  Result<void> saved = taken.image ? save_screenshot(path, to_rgb(*taken.image), taken.image->width,
                                                     taken.image->height)
                                   : Result<void>(fail(taken.error));
  if (saved) {
    std::printf("saved %s\n", path.c_str());
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "screenshot failed: %s\n", saved.error().text().c_str());
  }
  // Reached after success and failure alike, so a failed capture doesn't leave the program
  // running.
  handle.send(window::Command::close());
  handle.request_repaint();
}

}  // namespace qm::viewer
