#pragma once

// The demo scenes' visitors: pairings with this computer's own agent that run on threads of
// their own, as another computer would.

#include <string>

#include "client/connection/pair.hpp"
#include "protocol/socket_address.hpp"

namespace qm::viewer {

inline constexpr const char* kDemoGuestName = "Ivo's MacBook Pro";
inline constexpr const char* kDemoNewcomerName = "Office Windows PC";

// One pairing with the agent at `target` by `code` under `viewer_name`; the check number
// goes nowhere.
Result<connection::PairResult> demo_pair(const SocketAddress& target, const std::string& code,
                                         const std::string& viewer_name);

// A guest knocking with the visit code, and a newcomer with the pairing code, each on a
// detached thread whose result nobody looks at.
void start_demo_guest(const SocketAddress& target, std::string code);
void start_demo_newcomer(const SocketAddress& target, std::string code);

}  // namespace qm::viewer
