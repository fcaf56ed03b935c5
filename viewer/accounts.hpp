#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/account/account.hpp"
#include "platform/window/handle.hpp"
#include "protocol/result.hpp"

namespace qm::viewer {

// The viewer's account: the signed-in account, a pending sign-in, and what the merge last
// agreed on with the account.
struct Accounts {
  std::optional<account::Account> account;
  std::optional<account::Invitation> invitation;
  // By machine id: the entry last taken from the account or last published to it.
  std::map<std::string, account::Entry> synced_entries;
  // By machine id: the stamp of the removal marker last carried out, so that each marker
  // removes a computer once and a computer paired again afterwards stays.
  std::map<std::string, std::uint64_t> acted_removals;
  // The account tasks' waits; tests shorten them.
  account::Timings timings;
};

// The sign-in link to show, made once per pending sign-in; an error (nothing stored) when no
// link can be made.
Result<std::string> begin_sign_in(Accounts& slots, const window::Handle& window);
// Starts syncing with the session in place of any account there was.
void finish_sign_in(Accounts& slots, account::Session session, window::Handle window);
// The status and the devices, their names cleaned for drawing (SignedOut and none without an
// account).
std::pair<account::SyncStatus, std::vector<account::Device>> account_status(
    const Accounts& slots);

}  // namespace qm::viewer
