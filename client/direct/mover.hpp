#pragma once

#include <memory>

#include "client/connection/services.hpp"
#include "client/direct/direct.hpp"

namespace qm::direct {

// The connection's road onto the direct path: gathers an offer, then meets the agent.
std::shared_ptr<connection::DirectMover> mover(StunServer stun = {}, Limits limits = {});

}  // namespace qm::direct
