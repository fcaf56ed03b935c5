/*
 * Draws popup menu entries as plain buttons. A click closes the popup and reaches the caller
 * through an app call or an out-parameter.
 */
#include <imgui.h>

#include "viewer/app/app.hpp"
#include "viewer/draw/widgets.hpp"
#include "viewer/startup/names.hpp"

namespace qm::viewer {

namespace {

bool item(draw::Ui& ui, std::string text) {
  if (!draw::plain_button(std::move(text)).add(ui)) return false;
  ImGui::CloseCurrentPopup();
  return true;
}

}  // namespace

void machine_menu(draw::Ui& ui, connection::Status status, bool can_wake, ViewerApp& app,
                  std::size_t index, bool& remove) {
  if (status == connection::Status::NotConnected && can_wake && item(ui, "Wake")) {
    app.mark_waking(index);
  }
  if (item(ui, "Pair again")) app.begin_pair_again(index);
  // The flag is only ever raised here, never cleared, so the caller must start it as false and do
  // the removal itself.
  if (item(ui, "Remove this computer")) remove = true;
}

void computer_picker(draw::Ui& ui, const std::vector<Machine>& machines, std::size_t current,
                     std::optional<std::size_t>& chosen) {
  for (std::size_t i = 0; i < machines.size(); ++i) {
    if (i == current) continue;
    // The index scopes the ImGui ids, because two names can read the same once shortened.
    ImGui::PushID(static_cast<int>(i));
    if (item(ui, shorten_name(machines[i].saved.name))) chosen = i;
    ImGui::PopID();
  }
}

}  // namespace qm::viewer
