#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "protocol/viewer_message.hpp"

namespace qm::agent {

// Input events kept from demo sessions: the latest ones, at most DEMO_INPUT_LIMIT of them and
// DEMO_INPUT_BYTES in all, so that a demo left running for days, or sent texts near the
// message limit, does not grow without end.
inline constexpr std::size_t DEMO_INPUT_LIMIT = 10000;
inline constexpr std::size_t DEMO_INPUT_BYTES = std::size_t{4} << 20;

// The bytes an event holds, as counted against DEMO_INPUT_BYTES.
std::size_t demo_input_bytes(const InputEvent& event);

// The record itself; not locked (the agent holds a lock around it).
class DemoInputs {
 public:
  // Drops the oldest events until the new one fits. A text too long to fit even alone keeps
  // its latest part, cut where a character begins; any other event that long is dropped.
  void record(InputEvent event);
  // Oldest first.
  std::vector<InputEvent> events() const { return {events_.begin(), events_.end()}; }

 private:
  std::deque<InputEvent> events_;
  std::size_t bytes_ = 0;
};

}  // namespace qm::agent
