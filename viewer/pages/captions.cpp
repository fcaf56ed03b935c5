/*
 * Chooses the words shown over a computer's screen and under its card. The results depend on the
 * arguments alone, and the first matching test wins, so the order of the tests is their order of
 * importance.
 */
#include "viewer/pages/captions.hpp"

namespace qm::viewer {

using connection::Status;

std::optional<Caption> status_text(Status status, const std::optional<std::string>& problem,
                                   bool has_picture, bool waking, bool stalled) {
  switch (status) {
    case Status::Connecting:
      return Caption{"Connecting…", ""};
    case Status::Connected:
      // Tested before has_picture, because a stalled connection can still have its last picture,
      // which would otherwise suppress this caption.
      if (stalled) {
        return Caption{"It stopped responding",
                       "Waiting for it. It may be too busy, or have run out of memory."};
      }
      if (has_picture) return std::nullopt;
      if (problem) return Caption{"Waiting for permission", *problem};
      return Caption{"Starting…", ""};
    case Status::NotConnected:
      if (waking) {
        return Caption{"Waking it up",
                       "This can take half a minute. If its lid is closed, open it."};
      }
      return Caption{"Not connected", "It will reconnect by itself when it's awake and sharing."};
    case Status::NeedsPairing:
      return Caption{"Needs pairing again", "That computer no longer recognises this one."};
    case Status::UpdateNeeded:
      return Caption{"Update needed", "Install the same Quillmere version on both computers."};
  }
  // Each case above returns, so only a value outside the listed ones gets here.
  return std::nullopt;
}

std::string system_label(std::string_view os) {
  if (os == "macos") return "Mac";
  if (os == "windows") return "Windows";
  if (os == "linux") return "Linux";
  return std::string(os);
}

std::string card_description(Status status, const AgentState* state, bool relayed,
                             std::string_view os) {
  const std::string label = system_label(os);
  if (status != Status::Connected) return label + ", away";
  // Memory strain outranks the rest: a Mac that is strained, view only and relayed reads "Almost
  // out of memory", without its system name.
  if (state && state->strain) return "Almost out of memory";
  if (state && !state->control_allowed) return label + ", view only";
  if (relayed) return label + ", on another network";
  return label;
}

}  // namespace qm::viewer
