/*
 * Opens a connection by running the Noise handshake over length-prefixed frames and then building
 * the encrypted channel from its result. Both sides run the same loop, and the handshake state
 * decides whose turn it is to write or read.
 */
#include "protocol/secure/handshake.hpp"

namespace qm::secure {

Result<Bytes> read_greeting(ReadStream& stream) {
  std::uint8_t prefix[2];
  QM_TRY(read_exact(stream, prefix));
  const std::size_t length = (std::size_t{prefix[0]} << 8) | prefix[1];
  // Checked before allocating, so a peer cannot make this side reserve more than GREETING_LIMIT
  // bytes.
  if (length > GREETING_LIMIT) return fail("too much for a greeting");
  Bytes frame(length);
  QM_TRY(read_exact(stream, frame));
  return frame;
}

Result<void> write_greeting(WriteStream& stream, ByteView frame) {
  if (frame.size() > 0xFFFF) return fail("greeting too long");
  // One write, so the frame leaves in one packet.
  Bytes wire;
  wire.reserve(2 + frame.size());
  wire.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
  wire.push_back(static_cast<std::uint8_t>(frame.size()));
  wire.insert(wire.end(), frame.begin(), frame.end());
  return stream.write_all(wire);
}

namespace {

// Borrows the streams, so handshake() still owns them and can close them on failure. Payloads are
// empty, which makes each message 32 + 16 = 48 bytes, framed with the prefix 00 30.
Result<std::shared_ptr<const noise::Transport>> run_handshake(ReadStream& reader,
                                                              WriteStream& writer,
                                                              const noise::Key& psk, bool initiator,
                                                              ByteView prologue) {
  noise::Handshake state(
      initiator ? noise::Handshake::Role::Initiator : noise::Handshake::Role::Responder, psk,
      prologue);
  while (!state.finished()) {
    if (state.writes_next()) {
      QM_TRY_ASSIGN(const Bytes message, state.write_message({}));
      QM_TRY(write_greeting(writer, message));
    } else {
      auto frame = read_greeting(reader);
      if (!frame) return std::move(frame).error().context("peer closed during handshake");
      auto payload = state.read_message(*frame);
      // With different keys the responder fails here on the first message. If it then closes its
      // streams, the initiator sees a failed read instead, not a key mismatch.
      if (!payload) return std::move(payload).error().context("key mismatch");
    }
  }
  return state.split();
}

}  // namespace

Result<SecureChannel> handshake(std::unique_ptr<ReadStream> reader,
                                std::unique_ptr<WriteStream> writer, const noise::Key& psk,
                                bool initiator, ByteView prologue) {
  auto transport = run_handshake(*reader, *writer, psk, initiator, prologue);
  if (!transport) {
    reader->close();
    writer->close();
    return std::move(transport).error();
  }
  // Both halves share one transport, but it uses a separate key for each direction, so both may
  // count nonces from zero.
  return SecureChannel{SecureReader(*transport, std::move(reader)),
                       SecureWriter(*transport, std::move(writer))};
}

}  // namespace qm::secure
