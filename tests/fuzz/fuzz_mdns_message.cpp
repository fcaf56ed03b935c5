// Reads arbitrary bytes as a multicast DNS packet, as anyone on the network may send them.
// Whatever is accepted must write out as a packet that reads back, and writing that again must
// give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/mdns/dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<qm::mdns::Message> parsed = qm::mdns::parse(qm::ByteView(data, size));
  if (!parsed) return 0;
  const qm::Bytes encoded = qm::mdns::encode(*parsed);
  const std::optional<qm::mdns::Message> again = qm::mdns::parse(encoded);
  if (!again) std::abort();
  if (qm::mdns::encode(*again) != encoded) std::abort();
  return 0;
}
