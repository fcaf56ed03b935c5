// Reads arbitrary text as a viewer message; whatever is accepted must serialize to text that
// reads back equal. Coordinates that are not finite (a huge exponent) are written as null,
// which is refused by design, so such messages are only checked not to crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "protocol/viewer_message.hpp"

namespace {

bool all_finite(const qm::ViewerMessage& message) {
  const auto* input = std::get_if<qm::ViewerMessage::Input>(&message.value);
  if (input == nullptr) return true;
  if (const auto* move = std::get_if<qm::InputEvent::MouseMove>(&input->event.value)) {
    return std::isfinite(move->x) && std::isfinite(move->y);
  }
  if (const auto* scroll = std::get_if<qm::InputEvent::MouseScroll>(&input->event.value)) {
    return std::isfinite(scroll->dx) && std::isfinite(scroll->dy);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::ByteView input(data, size);
  qm::Result<qm::ViewerMessage> message = qm::ViewerMessage::deserialize(input);
  // The browser's greeting goes through the same reader.
  (void)qm::Greeting::deserialize(qm::as_text(input));
  if (!message) return 0;

  std::string text;
  qm::ViewerMessage::serialize(*message, text);
  qm::Result<qm::ViewerMessage> back = qm::ViewerMessage::deserialize(text);
  if (!all_finite(*message)) return 0;
  if (!back || !(*back == *message)) std::abort();
  std::string again;
  qm::ViewerMessage::serialize(*back, again);
  if (again != text) std::abort();
  return 0;
}
