// The operations that change what the desk shows, and the input held on the focused computer.
#include "viewer/app/app.hpp"
#include "viewer/pages/desk_layout.hpp"
#include "viewer/startup/names.hpp"

namespace qm::viewer {

namespace {
constexpr std::chrono::seconds kFocusHintTime{4};
}  // namespace

// Events go out in vector order, each moved into its own Input message. With nothing focused, or
// an index past the end of the list, they are dropped.
void ViewerApp::send_to_focused(std::vector<InputEvent> events) {
  if (!focused || *focused >= machines.size()) return;
  Link& link = *machines[*focused].link;
  for (InputEvent& event : events) link.send(ViewerMessage::Input{std::move(event)});
}

// The releases go to whichever computer is focused at the time of the call, so callers run this
// before they change focused. Otherwise the old computer would keep a key or button down.
void ViewerApp::release_held_input() {
  send_to_focused(release_held(desk));
}

void ViewerApp::back_to_list(Clock::time_point now) {
  if (!focused) return;
  release_held_input();
  split.reset();
  // The index is copied into the change before focused is cleared, because focus_transition still
  // needs to know which picture to shrink.
  focus_change = FocusChange{now, *focused, false};
  focused.reset();
  focus_hint_until.reset();
}

void ViewerApp::focus_machine(std::size_t index, Clock::time_point now) {
  if (index >= machines.size()) {
    back_to_list(now);
    return;
  }
  if (focused == index) return;
  release_held_input();
  // A computer in neither pane takes over the pane that had the focus. With left 0, right 1 and
  // focus on 1, asking for 2 gives left 0, right 2.
  if (split && focused && index != split->left && index != split->right) {
    (split->left == *focused ? split->left : split->right) = index;
  }
  // The zoom plays when coming from the list; a switch between computers ends any zoom still
  // running.
  if (!focused) {
    focus_change = FocusChange{now, index, true};
  } else {
    focus_change.reset();
  }
  focused = index;
  focus_hint_until = now + kFocusHintTime;
}

void ViewerApp::show_side_by_side(std::size_t other, Clock::time_point now) {
  if (!focused || other == *focused || other >= machines.size()) return;
  split = Split{*focused, other, 0.5f};
  focus_change.reset();
  hint = std::pair{std::string("The keyboard follows your mouse"), now};
}

void ViewerApp::toggle_side_by_side(Clock::time_point now) {
  if (split) {
    split.reset();
    return;
  }
  if (!focused) return;
  const auto partner =
      side_by_side_partner(rotation_order(*focused, machines.size()), [&](std::size_t i) {
        // The lock covers one candidate's status at a time and is released before
        // show_side_by_side runs.
        std::scoped_lock lock(machines[i].link->guarded().mutex);
        return machines[i].link->guarded().shared.status == connection::Status::Connected;
      });
  if (partner) show_side_by_side(*partner, now);
}

void ViewerApp::next_display(Clock::time_point now) {
  if (!focused || *focused >= machines.size()) return;
  Machine& m = machines[*focused];
  std::vector<Display> displays;
  {
    std::scoped_lock lock(m.link->guarded().mutex);
    displays = m.link->guarded().shared.state.displays;
  }
  // The qualifier is needed: inside this member the plain name would find the member itself, not
  // the free function.
  const auto next = viewer::next_display(displays, m.display);
  if (!next) return;
  m.display = next->id;
  hint = std::pair{shorten_name(next->name), now};
}

void ViewerApp::begin_pair_again(std::size_t index) {
  if (index >= machines.size()) return;
  const Machine& m = machines[index];
  // A saved computer without a machine id gets an empty one here, and the address is filled in
  // below under the connection's lock.
  Nearby target{m.saved.machine_id.value_or(std::string()), m.saved.name, m.saved.os, {}};
  {
    std::scoped_lock lock(m.link->guarded().mutex);
    target.addr = m.link->guarded().shared.addr;
  }
  pair_dialog.emplace(std::move(target), std::vector<Nearby>{});
  pair_dialog->replace = index;
  pair_dialog->relay_id = m.saved.relay_id;
}

}  // namespace qm::viewer
