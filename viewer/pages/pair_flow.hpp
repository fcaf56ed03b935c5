#pragma once

// The pairing dialog in the window: opening it, its step in every frame, and what a
// successful pairing changes in the list of saved computers.

#include "viewer/app/app.hpp"
#include "viewer/pages/pair_dialog.hpp"

namespace qm::viewer {

// Opens "Join a computer": no target, the nearby computers not paired yet as candidates.
// Replaces any dialog that was open.
void open_join_dialog(ViewerApp& app);
// Opens the dialog aimed at one nearby computer.
void open_pair_with(ViewerApp& app, const Nearby& nearby);

// One frame of an open dialog, called by the window shell after the page: the result of a
// pairing thread taken in, the card drawn, closing and starting acted on.
void update_pair_dialog(ViewerApp& app, draw::Ui& ui);

// Where a computer paired just now goes in the list: in place of `replace`, or of the saved
// computer it is (the same machine or relay identity), keeping that one's colour; else at the
// end.
std::optional<std::size_t> paired_place(const std::vector<Machine>& machines,
                                        const SavedMachine& paired,
                                        std::optional<std::size_t> replace);

}  // namespace qm::viewer
