// Decodes arbitrary bytes as a framed agent message; whatever is accepted must encode again
// to bytes that decode to the same message and payload, and encoding must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/agent_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::ByteView input(data, size);
  qm::Result<qm::AgentMessage::Decoded> decoded = qm::AgentMessage::decode(input);
  if (!decoded) return 0;
  const qm::ByteView payload = decoded->payload;
  if (payload.data() + payload.size() != data + size) std::abort();

  qm::Result<qm::Bytes> encoded = qm::AgentMessage::encode(decoded->message, payload);
  if (!encoded) std::abort();
  qm::Result<qm::AgentMessage::Decoded> again = qm::AgentMessage::decode(*encoded);
  if (!again) std::abort();
  if (!(again->message == decoded->message)) std::abort();
  if (!std::equal(payload.begin(), payload.end(), again->payload.begin(), again->payload.end())) {
    std::abort();
  }
  qm::Result<qm::Bytes> twice = qm::AgentMessage::encode(again->message, again->payload);
  if (!twice || *twice != *encoded) std::abort();
  return 0;
}
