#pragma once

#include <cstdint>

namespace qm::connection {

// The state of one connection as the window shows it.
enum class Status : std::uint8_t {
  Connecting = 0,    // no attempt has finished yet; never set again afterwards
  Connected = 1,     // a session runs: the agent's Hello of our protocol version arrived
  NotConnected = 2,  // the computer could not be reached, or the session ended; kept on retries
  NeedsPairing = 3,  // the computer was reached but refused the saved credential
  UpdateNeeded = 4,  // the computer answered with something other than our protocol's Hello
};

}  // namespace qm::connection
