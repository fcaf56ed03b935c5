/*
 * Draws the pairing dialog and runs the pairing behind it. The window thread draws `PairDialog`
 * and learns from the returned ask what was pressed; `start_pairing` then copies what is needed
 * into a `PairRequest` and hands it to a detached thread. That thread picks its targets in
 * `pair_outcome`, tries them through `pair_at`, and reports back by two roads only: the check
 * number through the locked `NumberSlot`, the outcome through the promise whose future is
 * `pending`. Each report is followed by a repaint request, so that a frame comes to show it.
 */
#include "viewer/pages/pair_dialog.hpp"

#include <imgui.h>

#include <chrono>
#include <cmath>

#include "viewer/detached.hpp"
#include "viewer/draw/code_input.hpp"
#include "viewer/draw/modal.hpp"
#include "viewer/draw/rows.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/draw/widgets.hpp"
#include "viewer/pages/pair_address.hpp"
#include "viewer/startup/names.hpp"

namespace qm::viewer {

namespace {

constexpr float kWidth = 470;
constexpr std::size_t kCodeLength = 8;
constexpr std::size_t kOutsideCodeLength = kRoomLength + kCodeLength;

std::string trimmed(std::string_view text) {
  // A space, or the run from tab to carriage return, which includes line feed, vertical tab and
  // form feed.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The failure as the dialog shows it: its outermost message alone.
Error one_line(const Error& error) {
  return Error(error.message());
}

// A ring with a gap turning once a second, `size` across, at the cursor.
void spinner(draw::Ui& ui, float size, draw::Colour colour) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  // Keeps the stroke inside the square: at size 20 the radius is 8.5, and half of the 2.5 stroke
  // brings the outer edge to 9.75 of 10.
  const float radius = size / 2 - 1.5f;
  const ImVec2 centre(at.x + size / 2, at.y + size / 2);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // The whole seconds are taken off while still a double; a large clock value as a float would
  // lose the fraction and the ring would jerk.
  const float start = static_cast<float>(std::fmod(seconds, 1.0) * 2 * M_PI);
  ImDrawList* list = ImGui::GetWindowDrawList();
  // 4.5 of the circle's 6.28 radians are drawn, which leaves the gap.
  list->PathArcTo(centre, radius, start, start + 4.5f, 24);
  list->PathStroke(colour.packed(), 0, 2.5f);
  // It moves: the window draws again soon.
  ui.frame.request_repaint();
}

// The buttons that lead to the other routes; the current one has none.
void route_choice(draw::Ui& ui, PairDialog& dialog, bool relay_available) {
  struct Choice {
    Route route;
    const char* label;
  };
  for (const Choice& choice : {Choice{Route::UseAddress, "Use an address"},
                               Choice{Route::AnotherNetwork, "Another network"},
                               Choice{Route::ThisNetwork, "This network"}}) {
    if (choice.route == dialog.route) continue;
    if (choice.route == Route::AnotherNetwork && !relay_available) continue;
    ImGui::SameLine();
    draw::PlainButton button = draw::plain_button(choice.label);
    button.min_height = 40;
    if (button.add(ui)) {
      dialog.route = choice.route;
      // Has the code boxes ask for the focus again in the next frame, since the click took it to
      // the button. The code typed so far is kept.
      dialog.code_focused = false;
      dialog.error.clear();
    }
  }
}

}  // namespace

PairDialog::PairDialog(std::optional<Nearby> target_, std::vector<Nearby> nearby_)
    : nearby(std::move(nearby_)),
      target(std::move(target_)),
      number_slot(std::make_shared<NumberSlot>()) {}

std::size_t PairDialog::code_length() const {
  return route == Route::AnotherNetwork ? kOutsideCodeLength : kCodeLength;
}

bool PairDialog::ready() const {
  // Blanks alone do not count as an address, in line with the trimming in `start_pairing`.
  return code.size() == code_length() && (route != Route::UseAddress || !trimmed(address).empty());
}

void show_pair_number(NumberSlot& slot, const window::Handle& window, const std::string& number) {
  {
    // The lock ends before the repaint request, so the window thread does not wake only to wait
    // for it.
    std::scoped_lock lock(slot.mutex);
    slot.number = number;
  }
  window.request_repaint();
}

PairOutcome pair_at(const PairRequest& request, const connection::PairTarget& target,
                    std::string_view code, std::string_view machine_id) {
  // Holds a share of the slot rather than a reference to the dialog, so a number that comes after
  // the dialog closed still has somewhere to go.
  const auto on_number = [slot = request.number,
                          window = request.number_window](const std::string& number) {
    show_pair_number(*slot, window, number);
  };
  auto paired = request.pair(target, code, request.viewer_name, on_number);
  if (!paired) return one_line(paired.error());
  SavedMachine saved;
  saved.name = paired->hello.machine_name;
  saved.os = paired->hello.os;
  saved.credential = paired->credential;
  // Left unset when empty, so that `paired_place` does not take two computers without an identity
  // for the same one.
  if (!machine_id.empty()) saved.machine_id = std::string(machine_id);
  if (const auto* at = std::get_if<connection::PairTarget::Address>(&target.value)) {
    saved.addr = at->address;
  } else {
    // Through the relay there is no address to save: a zero one fills the field, and the relay
    // identity from the answer is what the entry is found by.
    saved.addr = SocketAddress::v4({0, 0, 0, 0}, 0);
    saved.relay_id = paired->answer;
  }
  return saved;
}

PairOutcome pair_outcome(const PairRequest& request) {
  using Target = connection::PairTarget;
  const std::string& code = request.code;
  if (request.another) {
    // The room comes first: "ABCD12345678" gives room "ABCD" and code "12345678". The minimum
    // keeps `substr` from throwing on a code shorter than the room.
    const std::size_t split = std::min(code.size(), kRoomLength);
    return pair_at(request, Target{Target::Relay{code.substr(0, split)}}, code.substr(split), "");
  }
  if (request.address) {
    // Looked up here, on the pairing thread, because resolving a name can block. A failed lookup
    // returns its error without trying to pair.
    QM_TRY_ASSIGN(SocketAddress at, parse_address(*request.address));
    return pair_at(request, Target{Target::Address{at}}, code, "");
  }
  const std::vector<Nearby>& candidates = request.candidates;
  if (candidates.empty()) return Error(kNoneSharing);
  if (candidates.size() == 1) {
    const Nearby& only = candidates.front();
    PairOutcome local = pair_at(request, Target{Target::Address{only.addr}}, code, only.id);
    // Without a relay identity the local result stands, whether good or bad.
    if (local || !request.relay_id) return local;
    // Not on this network any more: the same code through the relay, where it is known by
    // its relay identity.
    return pair_at(request, Target{Target::Relay{*request.relay_id}}, code, only.id);
  }
  // With several candidates it is unknown which one shows the code, so they are tried in order
  // until one accepts. A refusal does not stop the pass but is remembered.
  std::optional<Error> refusal;
  for (const Nearby& candidate : candidates) {
    PairOutcome tried =
        pair_at(request, Target{Target::Address{candidate.addr}}, code, candidate.id);
    if (tried) return tried;
    // Recognised by its text, so `pair_at` has to hand the message on unchanged.
    if (tried.error().message() == kRefused) refusal = tried.error();
  }
  // A refusal says more than a wrong code. If the second of three computers refuses and the others
  // fail otherwise, the dialog shows the refusal, not the advice to check the code.
  if (refusal) return *refusal;
  return Error(kNoneAccepted);
}

void pair_with_code(PairRequest request) {
  PairOutcome outcome = pair_outcome(request);
  // A dialog closed meanwhile dropped its end: the result then goes nowhere.
  request.result.set_value(std::move(outcome));
  // Only after the result is set, so that the frame this brings finds the future ready.
  request.done_window.request_repaint();
}

void start_pairing(PairDialog& dialog, bool relay_available, PairFunction pair,
                   std::string viewer_name, const window::Handle& window) {
  dialog.error.clear();
  PairRequest request;
  // The future must be taken before the request moves to the thread. Setting it also makes
  // `pairing()` true, which locks the fields from the next frame on.
  dialog.pending = request.result.get_future();
  dialog.number_slot = std::make_shared<NumberSlot>();
  request.code = dialog.code;
  if (dialog.target) {
    // A target is the single candidate, which leads `pair_outcome` to the branch that can fall
    // back to the relay.
    request.candidates = {*dialog.target};
  } else {
    request.candidates = dialog.nearby;
  }
  if (dialog.route == Route::UseAddress) request.address = trimmed(dialog.address);
  // `pair_outcome` reads a missing identity as "do not try the relay", so this one condition
  // covers both reasons for not having it.
  if (dialog.relay_id && relay_available) request.relay_id = dialog.relay_id;
  request.number = dialog.number_slot;
  request.number_window = window;
  request.done_window = window;
  request.another = dialog.route == Route::AnotherNetwork;
  request.pair = std::move(pair);
  request.viewer_name = std::move(viewer_name);
  // The promise can be moved but not copied, hence the moves and the mutable lambda.
  run_detached([request = std::move(request)]() mutable { pair_with_code(std::move(request)); });
}

PairDialogAsk draw_pair_dialog(draw::Ui& ui, PairDialog& dialog, bool relay_available) {
  PairDialogAsk ask;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 12));
  ImGui::PushItemWidth(kWidth);
  draw::title_text(ui,
                   dialog.target ? "Pair with " + shorten_name(dialog.target->name)
                                 : std::string("Join a computer"),
                   28);
  draw::muted_text(ui, dialog.route == Route::AnotherNetwork
                           ? "Type the longer code for other networks, shown on that computer."
                           : "Type the code shown on that computer.");
  ImGui::Dummy(ImVec2(0, 6));

  const bool pairing = dialog.pairing();
  const int boxes = static_cast<int>(dialog.code_length());
  // The boxes are locked while pairing, because the thread works with its own copy of the code and
  // later typing would not reach it.
  const draw::CodeEntry entry =
      draw::code_input_row(ui, dialog.code, boxes, !pairing, !dialog.code_focused);
  // Asked for until the field has it: the card's first frame may not hand it over yet.
  if (entry.focused) dialog.code_focused = true;
  // The old failure was about the old code, so it goes at the first change.
  if (entry.changed) dialog.error.clear();

  if (dialog.route == Route::UseAddress) {
    ImGui::Dummy(ImVec2(0, 4));
    draw::muted_text(ui, "Its address, as in the link it shows");
    draw::address_field(ui, dialog.address, "192.168.1.20", {17, look::Family::Bold}, !pairing);
  }
  // Worked out after both inputs are drawn, so it counts what was typed in this very frame.
  const bool ready = dialog.ready();
  // Completing the code starts at once.
  if (entry.changed && !pairing && ready) ask.submit = true;
  ImGui::Dummy(ImVec2(0, 2));

  if (!pairing) {
    if (!dialog.error.empty()) {
      draw::wrapped_label(ui, look::Family::Bold, 15, dialog.error, draw::kAlert);
    }
    draw::ActionButton go = draw::action_button(dialog.target ? "Pair" : "Join");
    go.enabled = ready;
    if (go.add(ui)) ask.submit = true;
    ImGui::SameLine();
    draw::PlainButton cancel = draw::plain_button("Cancel");
    cancel.min_height = 40;
    cancel.radius = 12;
    if (cancel.add(ui)) ask.cancel = true;
    // A dialog aimed at one computer already knows its way there and offers no other routes.
    if (!dialog.target) route_choice(ui, dialog, relay_available);
    // The last argument turns key repeat off: holding Enter asks once.
    if (ready && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false)) ask.submit = true;
  } else {
    // One copy for the whole frame, so the number and the line below it agree even if the thread
    // writes in between.
    const std::optional<std::string> number = dialog.number_slot->read();
    if (number) {
      const draw::LaidText big = draw::heavy_text(ui.fonts, *number, draw::kInk, 76);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      // Centred in the card: a number 230 wide starts 120 points in.
      ImGui::SetCursorScreenPos(ImVec2(at.x + (kWidth - big.width) / 2, at.y));
      draw::add_label(ui, big);
    }
    const float row = 40;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The spinner and its text have different heights, so each is centred in the row of 40 by
    // itself; the spinner starts 10 points down.
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + (row - 20) / 2));
    spinner(ui, 20, draw::kInk);
    ImGui::SameLine();
    const draw::LaidText text =
        draw::lay_out(ui.fonts, look::Family::Bold, 16, 0,
                      number ? "Type this number on the other computer" : "Connecting", draw::kInk);
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, at.y + (row - text.height) / 2));
    draw::add_label(ui, text);
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + row));
    // An empty item at the row's end makes ImGui count the hand-placed row in the content's
    // height.
    ImGui::Dummy(ImVec2(0, 0));
  }
  ImGui::PopItemWidth();
  ImGui::PopStyleVar();
  return ask;
}

PairDialogAsk pair_dialog_modal(draw::Ui& ui, PairDialog& dialog, bool relay_available,
                                bool& close) {
  draw::ModalCard card("pair dialog", kWidth);
  // Set before the early return, so the caller reads a definite value when the card is not open.
  close = false;
  if (!card.open()) return {};
  const PairDialogAsk ask = draw_pair_dialog(ui, dialog, relay_available);
  close = card.close_asked();
  return ask;
}

}  // namespace qm::viewer
