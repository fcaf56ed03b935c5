#pragma once

#include <memory>

#include "client/connection/link.hpp"
#include "client/connection/services.hpp"
#include "client/connection/shared.hpp"
#include "client/connection/status.hpp"
#include "protocol/credential.hpp"

namespace qm::connection {

// The note a received file gets when its session ends before it is complete.
inline constexpr std::string_view LOST_TEXT = "The connection was lost. Get it again";
inline constexpr std::string_view NOT_ACCEPTED_TEXT = "Files aren't accepted here";

// One session over `link`: checks the agent's Hello, prepares the record, starts the
// writer thread and handles every agent message until the link breaks. UpdateNeeded when
// the first message is not a Hello of PROTOCOL_VERSION, NotConnected otherwise.
// `switched`: the link is a direct path that replaced the session before.
Status talk(Link link, const Credential& credential, const std::shared_ptr<Guarded>& guarded,
            const Repaint& repaint, bool via_relay, bool switched);

}  // namespace qm::connection
