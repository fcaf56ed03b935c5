/*
 * Turns a completed sign-in into a running account, then keeps the saved computers and the
 * account's entries in step. The merge takes remote entries, then removal markers, then publishes
 * local differences, and synced_entries holds the last agreed value for a machine id so that a
 * change can be told from an echo. Remote entries go first because, with an empty record, a local
 * computer counts as changed and would be published before the account's version was taken.
 */
#include <algorithm>

#include "agent/discovery/discovery.hpp"
#include "agent/store/sealed.hpp"
#include "viewer/app/app.hpp"
#include "viewer/desk_sync.hpp"

namespace qm::viewer {
namespace {

// The saved fields a synced entry gives, with the colour and address the caller chose.
SavedMachine from_entry(const account::Entry& e, std::optional<std::uint64_t> color,
                        SocketAddress addr) {
  SavedMachine saved;
  saved.name = e.name;
  saved.os = e.os;
  saved.addr = addr;
  saved.machine_id = e.machine_id;
  saved.credential = e.credential;
  saved.relay_id = e.relay_id;
  saved.wake = e.wake;
  saved.color = color;
  return saved;
}

}  // namespace

void ViewerApp::account_steps() {
  // A completed sign-in.
  if (accounts.invitation) {
    if (std::optional<account::Session> session = accounts.invitation->accepted()) {
      accounts.invitation.reset();
      // Written before finish_sign_in moves the session away. A failed write only sets the notice,
      // so the account still runs until the viewer closes.
      auto written = store::save_sealed(folder / ACCOUNT_FILE,
                                        [&](json::Writer& w) { account::write_json(w, *session); });
      if (!written) notice = "Couldn't save your sign-in. " + written.error().text();
      finish_sign_in(accounts, std::move(*session), context);
    }
  }
  // The list sync.
  if (accounts.account) {
    const auto [status, loaded] = accounts.account->status_and_loaded();
    if (status == account::SyncStatus::SignedOut) {
      forget_account();
    } else if (loaded) {
      merge_synced();
    }
  }
  // A pending sign-in lives only while its page shows.
  if (accounts.invitation && (tab != Tab::Account || focused)) {
    accounts.invitation.reset();
  }
}

void ViewerApp::merge_synced() {
  account::Account& account = *accounts.account;
  auto& synced = accounts.synced_entries;
  bool changed = false;
  const std::vector<account::Entry> entries = account.entries();
  const auto removals = account.removals();
  const std::optional<std::string> own = discovery::own_machine_id(folder);
  // Searched afresh on each use, because push_back and remove_machine below invalidate iterators
  // into machines.
  const auto find = [&](const std::string& id) {
    return std::find_if(machines.begin(), machines.end(), [&](const Machine& m) {
      return m.saved.machine_id && *m.saved.machine_id == id;
    });
  };

  // What changed on other devices.
  for (const account::Entry& e : entries) {
    if (own && *own == e.machine_id) continue;
    if (auto known = synced.find(e.machine_id);
        known != synced.end() && same_machine(known->second, e)) {
      continue;
    }
    // Recorded before the list changes, so that the publishing loop below compares the computer
    // with what was just taken instead of finding no record and sending it back.
    synced[e.machine_id] = e;
    const auto found = find(e.machine_id);
    if (found == machines.end()) {
      // It has no colour yet; save_machines gives it one at the end of the merge.
      machines.push_back(
          connect_machine(from_entry(e, std::nullopt, e.address.value_or(SocketAddress()))));
      changed = true;
      continue;
    }
    if (auto mine = entry_from_machine(found->saved); mine && same_machine(*mine, e)) continue;
    // Each device keeps the address it found itself; the entry's only fills a gap.
    const SocketAddress addr =
        !unspecified(found->saved.addr) ? found->saved.addr : e.address.value_or(SocketAddress());
    SavedMachine fields = from_entry(e, found->saved.color, addr);
    // A new credential needs a new link, and the picture is dropped first because replacing the
    // Machine loses its texture. With the same credential the link stays up and takes the new
    // relay id and address under its mutex.
    if (e.credential != found->saved.credential) {
      if (found->screen && screens_) screens_->drop(*found->screen);
      *found = connect_machine(std::move(fields));
    } else {
      {
        std::scoped_lock lock(found->link->guarded().mutex);
        connection::Shared& shared = found->link->guarded().shared;
        shared.relay_id = fields.relay_id;
        // An address taken from the entry is dialled too, not only saved.
        if (shared.addr != fields.addr) shared.addr = fields.addr;
      }
      found->saved = std::move(fields);
    }
    changed = true;
  }

  // Computers removed elsewhere; a marker acts once, so one paired again here stays.
  for (const auto& [id, at] : removals) {
    if (auto acted = accounts.acted_removals.find(id);
        acted != accounts.acted_removals.end() && acted->second == at) {
      continue;
    }
    accounts.acted_removals[id] = at;
    // With the record gone, a computer paired here again later counts as new and is published.
    synced.erase(id);
    if (const auto found = find(id); found != machines.end()) {
      remove_machine(static_cast<std::size_t>(found - machines.begin()));
      changed = true;
    }
  }

  // What changed here.
  for (const Machine& m : machines) {
    std::optional<account::Entry> p = entry_from_machine(m.saved);
    if (!p || (own && p->machine_id == *own)) continue;
    if (auto known = synced.find(p->machine_id);
        known != synced.end() && same_machine(known->second, *p)) {
      continue;
    }
    account.put(*p);
    synced[p->machine_id] = std::move(*p);
  }

  // Publishing alone changes nothing in the local list, so it causes no write.
  if (changed) save_machines();
}

}  // namespace qm::viewer
