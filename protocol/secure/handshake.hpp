#pragma once

#include <memory>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"
#include "protocol/secure/channel.hpp"
#include "protocol/secure/noise.hpp"
#include "protocol/secure/stream.hpp"

namespace qm::secure {

// The longest greeting frame a reader accepts.
inline constexpr std::size_t GREETING_LIMIT = 1024;

// One frame of the opening: a 2-byte big-endian length, then the bytes. A length above
// GREETING_LIMIT is refused with "too much for a greeting" before its bytes are read.
Result<Bytes> read_greeting(ReadStream& stream);
// Refuses a frame whose length does not fit the 2-byte prefix.
Result<void> write_greeting(WriteStream& stream, ByteView frame);

// The Noise handshake under a 32-byte pre-shared key, the viewer initiating. Owns both
// streams: on success they pass into the channel, on failure they are closed.
// A failed read is "peer closed during handshake" around its cause; a message that does not
// authenticate is "key mismatch" around its cause. `prologue` is empty in the program.
Result<SecureChannel> handshake(std::unique_ptr<ReadStream> reader,
                                std::unique_ptr<WriteStream> writer, const noise::Key& psk,
                                bool initiator, ByteView prologue = {});

}  // namespace qm::secure
