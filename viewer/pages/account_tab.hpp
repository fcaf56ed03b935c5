#pragma once

#include <memory>

#include "viewer/draw/ui.hpp"
#include "viewer/pages/account_view.hpp"

namespace qm::viewer {

class ViewerApp;

// The Account tab, drawn from the account slots: signed out, the sign-in card with this
// computer's sign-in link as a QR code (or why there is none); signed in, the account's
// devices in a scrolling area. True when "Sign out" was pressed.
bool account_tab(draw::Ui& ui, AccountSlots& slots);

// What "Sign out" does, decided once the tab is drawn from a fresh reading of the status:
// while the service can be told, it is asked to forget this device; otherwise the account is
// forgotten at once.
void sign_out(AccountSlots& slots);

// The account slots of the application state, as the tab sees them.
std::unique_ptr<AccountSlots> app_account(ViewerApp& app);

}  // namespace qm::viewer
