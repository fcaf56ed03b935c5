/*
 * Converts saved computers into entries of the synced list and compares such entries. The machine
 * id is required for an entry, while an address is filled in only when it says something.
 */
#include "viewer/desk_sync.hpp"

#include <algorithm>

namespace qm::viewer {

// Compares field by field, so a field added to Entry goes unnoticed here until it is listed.
bool same_machine(const account::Entry& a, const account::Entry& b) {
  return a.machine_id == b.machine_id && a.name == b.name && a.os == b.os &&
         a.relay_id == b.relay_id && a.wake == b.wake && a.credential == b.credential;
}

bool unspecified(const SocketAddress& address) {
  const auto& octets = address.octets();
  return std::all_of(octets.begin(), octets.end(), [](std::uint8_t b) { return b == 0; });
}

std::optional<account::Entry> entry_from_machine(const SavedMachine& machine) {
  if (!machine.machine_id) return std::nullopt;
  account::Entry entry;
  entry.machine_id = *machine.machine_id;
  entry.name = machine.name;
  entry.os = machine.os;
  if (!unspecified(machine.addr)) entry.address = machine.addr;
  entry.relay_id = machine.relay_id;
  entry.wake = machine.wake;
  entry.credential = machine.credential;
  return entry;
}

}  // namespace qm::viewer
