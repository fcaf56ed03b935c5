/*
 * Takes the pairing dialog from opening to a changed list of computers. In each frame
 * `update_pair_dialog` collects a finished pairing, draws the card and acts on what was asked. A
 * success goes to `take_paired`, which uses `paired_place` to choose between replacing an entry
 * and adding one; a failure stays in the dialog as its error.
 */
#include "viewer/pages/pair_flow.hpp"

#include <chrono>

#include "agent/discovery/discovery.hpp"

namespace qm::viewer {

void open_join_dialog(ViewerApp& app) {
  app.pair_dialog.emplace(std::nullopt, app.nearby_unpaired());
}

void open_pair_with(ViewerApp& app, const Nearby& nearby) {
  app.pair_dialog.emplace(nearby, std::vector<Nearby>{});
}

std::optional<std::size_t> paired_place(const std::vector<Machine>& machines,
                                        const SavedMachine& paired,
                                        std::optional<std::size_t> replace) {
  std::optional<std::size_t> place = replace;
  if (!place) {
    for (std::size_t i = 0; i < machines.size(); ++i) {
      const SavedMachine& saved = machines[i].saved;
      // A missing identity matches nothing, so two entries without one are not merged.
      const bool same_machine = paired.machine_id && saved.machine_id == paired.machine_id;
      const bool same_relay = paired.relay_id && saved.relay_id == paired.relay_id;
      if (same_machine || same_relay) {
        place = i;
        break;
      }
    }
  }
  // A given `replace` may lie past the end of the list; the computer is then added instead.
  if (place && *place >= machines.size()) return std::nullopt;
  return place;
}

void ViewerApp::take_paired(SavedMachine paired, std::optional<std::size_t> replace) {
  const std::optional<std::size_t> place = paired_place(machines, paired, replace);
  if (place) {
    // The colour is copied first, since `paired` is moved from on the next line and the old entry
    // is overwritten after that.
    paired.color = machines[*place].saved.color;
    Machine fresh = connect_machine(std::move(paired));
    // The old entry's picture goes with its connection.
    if (machines[*place].screen && screens_) screens_->drop(*machines[*place].screen);
    machines[*place] = std::move(fresh);
  } else {
    machines.push_back(connect_machine(std::move(paired)));
  }
  setup_event(SetupEvent::Paired);  // ends setup, shows the desk and saves the list
}

void update_pair_dialog(ViewerApp& app, draw::Ui& ui) {
  if (!app.pair_dialog) return;
  // The dialog is taken out of the app, so that an early return drops it; only the last line puts
  // it back.
  PairDialog dialog = std::move(*app.pair_dialog);
  app.pair_dialog.reset();

  // A wait of zero seconds merely asks, so the frame does not stall on the pairing thread.
  if (dialog.pending &&
      dialog.pending->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    PairOutcome outcome = dialog.pending->get();
    // A future gives its result once. Dropping it also ends `pairing()`, which unlocks the fields
    // for another try.
    dialog.pending.reset();
    if (outcome) {
      app.take_paired(std::move(*outcome), dialog.replace);
      return;
    }
    dialog.error = outcome.error().message();
    dialog.code_focused = false;
  }

  const bool relay = app.services().relay_available();
  bool close = false;
  const PairDialogAsk ask = pair_dialog_modal(ui, dialog, relay, close);
  // Closing drops the dialog, a pairing in progress too: its thread ends by itself and its
  // result goes nowhere.
  if (ask.cancel || close) return;
  if (ask.submit) {
    // Looks again, so that a retry includes computers that appeared since the dialog opened.
    if (!dialog.target) dialog.nearby = app.nearby_unpaired();
    start_pairing(dialog, relay, app.services().pair, discovery::computer_name(), app.context);
  }
  app.pair_dialog = std::move(dialog);
}

}  // namespace qm::viewer
