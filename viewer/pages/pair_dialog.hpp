#pragma once

// The pairing dialog: the code a person types from another computer's screen, the
// background thread that tries the computer (or computers) in question with it, and the
// check number shown while that computer's owner decides.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/handle.hpp"
#include "protocol/result.hpp"
#include "viewer/app/seams.hpp"
#include "viewer/draw/ui.hpp"
#include "viewer/startup/saved.hpp"

namespace qm::viewer {

// How the dialog reaches the other computer.
enum class Route : std::uint8_t { ThisNetwork = 0, UseAddress = 1, AnotherNetwork = 2 };

// The check number of one start, written by its pairing thread and read by the window.
struct NumberSlot {
  std::mutex mutex;
  std::optional<std::string> number;

  std::optional<std::string> read() {
    std::scoped_lock lock(mutex);
    return number;
  }
};
using SharedNumber = std::shared_ptr<NumberSlot>;

// What one pairing gives: the computer to save, or the one-line text the dialog shows.
using PairOutcome = Result<SavedMachine>;

inline constexpr std::size_t kRoomLength = 4;
inline constexpr const char* kNoneSharing =
    "No computer is sharing on this network yet. Turn on sharing there, or use its address";
inline constexpr const char* kNoneAccepted =
    "No computer on this network accepted that code. Check it and try again";
inline constexpr const char* kRefused = "They didn't let you in";

// One open dialog.
class PairDialog {
 public:
  // Aimed at `target` when there is one; otherwise it tries the `nearby` computers.
  PairDialog(std::optional<Nearby> target, std::vector<Nearby> nearby);

  std::optional<std::size_t> replace;               // the saved computer paired again
  std::optional<std::future<PairOutcome>> pending;  // while a pairing thread runs
  std::vector<Nearby> nearby;
  std::string address;
  std::string code;
  std::string error;  // the last failure; empty for none
  std::optional<Nearby> target;
  std::optional<std::string> relay_id;  // the target's saved relay identity
  SharedNumber number_slot;
  bool code_focused = false;
  Route route = Route::ThisNetwork;

  // 12 on another network (the relay room, then the pairing code), else 8.
  std::size_t code_length() const;
  // The code is complete, and on "Use an address" an address is typed.
  bool ready() const;
  bool pairing() const { return pending.has_value(); }
};

// Everything a pairing thread needs; it owns all of it.
struct PairRequest {
  std::promise<PairOutcome> result;
  std::string code;
  std::vector<Nearby> candidates;
  std::optional<std::string> address;   // typed, without surrounding white space
  std::optional<std::string> relay_id;  // the relay road to try after the local one
  SharedNumber number;
  window::Handle number_window;  // woken when the number arrives
  window::Handle done_window;    // woken when the result is sent
  bool another = false;          // the code names a room at the relay
  PairFunction pair;
  std::string viewer_name;  // this computer's name, as the other one shows it
};

// One attempt: pairs with `target` by `code` under the request's viewer name, showing the
// check number in the slot. `machine_id` is what the saved entry is known by (empty: none).
PairOutcome pair_at(const PairRequest& request, const connection::PairTarget& target,
                    std::string_view code, std::string_view machine_id);
// The number callback: the slot takes the number and the window draws it.
void show_pair_number(NumberSlot& slot, const window::Handle& window, const std::string& number);
// The whole pass of one pairing, by route and by the number of candidates.
PairOutcome pair_outcome(const PairRequest& request);
// The thread's body: one pass, the result sent (to a dialog that may have closed), the
// window woken.
void pair_with_code(PairRequest request);

// Starts pairing from the dialog as it stands: a new result channel and a new, empty number
// slot, so nothing of an earlier start can show, and a detached thread that owns its request.
// `relay_available` decides whether the saved relay identity is tried.
void start_pairing(PairDialog& dialog, bool relay_available, PairFunction pair,
                   std::string viewer_name, const window::Handle& window);

// What the dialog's buttons and keys asked for in this frame.
struct PairDialogAsk {
  bool submit = false;
  bool cancel = false;
};
// The card's content, 470 points wide: title, explanation, the code boxes, the address on
// "Use an address", then the buttons, or while pairing the number and a spinner.
PairDialogAsk draw_pair_dialog(draw::Ui& ui, PairDialog& dialog, bool relay_available);

// The dialog as a modal card over the whole window. `close` is set when the backdrop was
// clicked or Escape pressed while it is the top one.
PairDialogAsk pair_dialog_modal(draw::Ui& ui, PairDialog& dialog, bool relay_available,
                                bool& close);

}  // namespace qm::viewer
