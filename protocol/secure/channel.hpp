#pragma once

#include <cstdint>
#include <memory>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"
#include "protocol/secure/noise.hpp"
#include "protocol/secure/stream.hpp"

namespace qm::secure {

// The largest message either half handles.
inline constexpr std::size_t MESSAGE_LIMIT = 0x2000000;
// The largest piece of a message in one chunk: with the flag byte and the tag, a chunk's
// ciphertext just fits a 16-bit length.
inline constexpr std::size_t CHUNK_LIMIT = 65518;
inline constexpr std::size_t CHUNK_CIPHERTEXT_LIMIT = 1 + CHUNK_LIMIT + noise::TAG_SIZE;
static_assert(CHUNK_CIPHERTEXT_LIMIT == 65535);

// Sends whole messages as encrypted chunks. Owned by one thread; may run beside the reader.
class SecureWriter {
 public:
  SecureWriter(std::shared_ptr<const noise::Transport> transport,
               std::unique_ptr<WriteStream> stream);
  SecureWriter(SecureWriter&&) noexcept = default;
  SecureWriter& operator=(SecureWriter&&) noexcept = default;
  ~SecureWriter();

  // On success the whole message has been handed to the stream. After any error the
  // channel is out of step with the peer and must be closed.
  Result<void> send(ByteView message);

  WriteStream& stream() { return *stream_; }

 private:
  std::shared_ptr<const noise::Transport> transport_;
  std::unique_ptr<WriteStream> stream_;
  std::uint64_t nonce_ = 0;
  // One chunk as it goes out (length, then ciphertext), kept from one message to the next.
  // Each chunk is encrypted in place, so no plaintext stays behind in it.
  Bytes wire_;
};

// Receives whole messages. Owned by one thread; may run beside the writer.
class SecureReader {
 public:
  SecureReader(std::shared_ptr<const noise::Transport> transport,
               std::unique_ptr<ReadStream> stream);
  SecureReader(SecureReader&&) noexcept = default;
  SecureReader& operator=(SecureReader&&) noexcept = default;
  ~SecureReader();

  // The next whole message. After any error the channel must be closed.
  Result<Bytes> receive();
  // The same into `message`, whose earlier contents go and whose capacity is reused, so a
  // steady stream of messages allocates nothing.
  Result<void> receive(Bytes& message);

  ReadStream& stream() { return *stream_; }

 private:
  // Makes the next `count` bytes readable at in_[begin_]; one read takes whatever the stream
  // has, so it feeds several chunks.
  Result<void> fill(std::size_t count);

  std::shared_ptr<const noise::Transport> transport_;
  std::unique_ptr<ReadStream> stream_;
  std::uint64_t nonce_ = 0;
  // Bytes read ahead of the chunk being opened: in_[begin_, end_) is not yet used. Chunks are
  // decrypted in place and their plaintext wiped once copied out.
  Bytes in_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The two halves the handshake makes, sharing one transport state whose keys are wiped when
// the last half is dropped.
struct SecureChannel {
  SecureReader reader;
  SecureWriter writer;
};

}  // namespace qm::secure
