#pragma once

#include <optional>

#include "client/account/records.hpp"
#include "viewer/startup/saved.hpp"

namespace qm::viewer {

// Whether two entries are the same computer in every field but the address, which each
// device finds for itself.
bool same_machine(const account::Entry& a, const account::Entry& b);
// A saved computer as an entry of the synced list; none without a machine id. An unspecified
// address (0.0.0.0 or ::) gives no address.
std::optional<account::Entry> entry_from_machine(const SavedMachine& machine);
// Whether the address says nothing: 0.0.0.0 or ::, whatever the port.
bool unspecified(const SocketAddress& address);

}  // namespace qm::viewer
