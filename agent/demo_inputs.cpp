/*
 * Keeps demo input within both limits. An event too big by itself is shortened or dropped first;
 * then the new one is appended and the oldest are evicted. bytes_ stays the sum of
 * demo_input_bytes over the queue.
 */
#include "agent/demo_inputs.hpp"

#include <string>
#include <utility>
#include <variant>

namespace qm::agent {
namespace {

bool continues_a_character(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

}  // namespace

std::size_t demo_input_bytes(const InputEvent& event) {
  std::size_t text = 0;
  if (const auto* key = std::get_if<InputEvent::Key>(&event.value)) text = key->code.size();
  if (const auto* typed = std::get_if<InputEvent::Text>(&event.value)) text = typed->text.size();
  return sizeof(InputEvent) + text;
}

void DemoInputs::record(InputEvent event) {
  if (demo_input_bytes(event) > DEMO_INPUT_BYTES) {
    auto* typed = std::get_if<InputEvent::Text>(&event.value);
    if (!typed) return;
    const std::string& text = typed->text;
    // Can't wrap below zero: the event is over the limit, so its text is longer than the room
    // left.
    std::size_t from = text.size() - (DEMO_INPUT_BYTES - sizeof(InputEvent));
    while (from < text.size() && continues_a_character(text[from])) ++from;
    // A copy of the tail, so the long text's memory goes back now.
    typed->text = text.substr(from);
  }
  bytes_ += demo_input_bytes(event);
  events_.push_back(std::move(event));
  // The new event fits alone, so eviction ends before reaching it.
  while (events_.size() > DEMO_INPUT_LIMIT || bytes_ > DEMO_INPUT_BYTES) {
    bytes_ -= demo_input_bytes(events_.front());
    events_.pop_front();
  }
}

}  // namespace qm::agent
