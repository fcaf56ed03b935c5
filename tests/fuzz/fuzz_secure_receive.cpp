// Feeds chunks to a SecureReader: the input describes chunks (encrypted honestly or left raw)
// and the reader must reassemble exactly what the honest chunks carry, or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/secure/channel.hpp"
#include "protocol/secure/noise.hpp"
#include "tests/fuzz/memory_stream.hpp"

namespace {

using qm::secure::noise::Handshake;

std::shared_ptr<const qm::secure::noise::Transport> transports(bool initiator) {
  static const auto pair = [] {
    const qm::secure::noise::Key psk{}, e1{1}, e2{2};
    Handshake a(Handshake::Role::Initiator, psk, {}, e1);
    Handshake b(Handshake::Role::Responder, psk, {}, e2);
    auto m0 = a.write_message({});
    if (!m0 || !b.read_message(*m0)) std::abort();
    auto m1 = b.write_message({});
    if (!m1 || !a.read_message(*m1)) std::abort();
    return std::pair(a.split(), b.split());
  }();
  return initiator ? pair.first : pair.second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto sender = transports(true);
  qm::Bytes wire;
  std::uint64_t nonce = 0;
  bool honest = true;
  // The messages the honest chunks make, as a reader should see them.
  std::vector<qm::Bytes> expected;
  qm::Bytes partial;
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::uint8_t op = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const qm::ByteView body(data + at + 2, length);
    at += 2 + length;
    if (op & 0x80) {
      // Raw: a length and bytes that are not a valid chunk (almost surely).
      honest = false;
      wire.push_back(0);
      wire.push_back(static_cast<std::uint8_t>(length));
      wire.insert(wire.end(), body.begin(), body.end());
      continue;
    }
    qm::Bytes cipher(body.size() + qm::secure::noise::TAG_SIZE);
    auto n = sender->encrypt(nonce++, body, cipher);
    if (!n) std::abort();
    wire.push_back(static_cast<std::uint8_t>(*n >> 8));
    wire.push_back(static_cast<std::uint8_t>(*n));
    wire.insert(wire.end(), cipher.begin(), cipher.end());
    if (!honest) continue;
    if (body.empty() || body[0] > 1) {
      honest = false;
      continue;
    }
    partial.insert(partial.end(), body.begin() + 1, body.end());
    if (body[0] == 0) expected.push_back(std::exchange(partial, {}));
  }

  qm::secure::SecureReader reader(transports(false),
                                  std::make_unique<qm::fuzz::MemoryReader>(wire));
  for (std::size_t i = 0;; ++i) {
    auto message = reader.receive();
    if (!message) {
      // Every whole message before the first bad chunk must have arrived.
      if (i < expected.size()) std::abort();
      break;
    }
    if (i < expected.size() && *message != expected[i]) std::abort();
    if (i >= expected.size() && honest) std::abort();
  }
  return 0;
}
