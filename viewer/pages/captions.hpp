#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/connection/status.hpp"
#include "protocol/agent_state.hpp"

namespace qm::viewer {

// The caption shown over a computer's screen.
struct Caption {
  std::string title;
  std::string detail;  // empty when none
  bool operator==(const Caption&) const = default;
};

// What a connection's screen says about its state: nothing while its picture is simply
// shown. `problem` is what the agent reports as missing (a permission, say).
std::optional<Caption> status_text(connection::Status status,
                                   const std::optional<std::string>& problem, bool has_picture,
                                   bool waking, bool stalled);

// The name of a computer's operating system as stored ("macos", "windows", "linux"), or
// the stored text itself.
std::string system_label(std::string_view os);

// The line under a saved computer's card. `state` is the agent's last state, when one came.
std::string card_description(connection::Status status, const AgentState* state, bool relayed,
                             std::string_view os);

}  // namespace qm::viewer
