/*
 * Sign-in and status steps that work on an Accounts record owned by the caller. A link is made
 * once and handed out again until the invitation slot is emptied; the finished session then
 * replaces the account, from which the status is read.
 */
#include "viewer/accounts.hpp"

#include "agent/discovery/discovery.hpp"
#include "viewer/pages/names.hpp"

namespace qm::viewer {

Result<std::string> begin_sign_in(Accounts& slots, const window::Handle& window) {
  if (!slots.invitation) {
    QM_TRY_ASSIGN(account::Invitation made,
                  account::start_link(discovery::computer_name(), window, slots.timings));
    slots.invitation.emplace(std::move(made));
  }
  return slots.invitation->link();
}

void finish_sign_in(Accounts& slots, account::Session session, window::Handle window) {
  slots.synced_entries.clear();
  slots.acted_removals.clear();
  // Emptied first because emplace evaluates its argument before destroying the old value, so the
  // old account would still exist while the new one starts.
  slots.account.reset();
  slots.account.emplace(account::start_account_sync(std::move(session), discovery::computer_name(),
                                                    std::move(window), slots.timings));
}

std::pair<account::SyncStatus, std::vector<account::Device>> account_status(const Accounts& slots) {
  if (!slots.account) return {account::SyncStatus::SignedOut, {}};
  auto status = slots.account->status_and_devices();
  // Another device chose its name: shown like any name from the other side.
  for (account::Device& device : status.second) device.name = visible_name(device.name);
  return status;
}

}  // namespace qm::viewer
