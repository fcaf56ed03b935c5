#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/clock.hpp"

namespace qm::agent {

// The owner's answer to a newcomer at the door, one byte as the viewer passes it.
enum class KnockAnswer : std::uint8_t {
  Refuse = 0,   // not let in; counts as a refusal
  Watch = 1,    // let in this once, may not control
  Control = 2,  // let in this once, may control
  Always = 3,   // a pairing-code newcomer is saved as a known viewer
};

// A newcomer waiting for the owner's answer.
struct Knock {
  std::string name;    // cleaned
  std::string number;  // the check number the newcomer's screen shows
  std::uint64_t id = 0;
  std::uint32_t tries = 0;  // wrong numbers the owner typed so far
  bool guest = false;       // came with a visit code
  std::optional<KnockAnswer> answer;
  TimePoint added{};
};

// What the owner's screen shows of the knock waiting for an answer.
struct KnockShown {
  std::string name;
  std::uint64_t id = 0;
  bool guest = false;

  bool operator==(const KnockShown&) const = default;
};

// Wrong numbers the owner may type before the knock is refused.
inline constexpr std::uint32_t KNOCK_TRIES = 3;

}  // namespace qm::agent
