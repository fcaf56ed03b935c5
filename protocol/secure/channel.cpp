#include "protocol/secure/channel.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>

namespace qm::secure {
namespace {

constexpr std::uint8_t MORE = 1;
constexpr std::uint8_t LAST = 0;

// Plaintext is copied here a chunk at a time, so it is wiped before the memory is freed.
struct WipedBuffer {
  explicit WipedBuffer(std::size_t size) : bytes(size) {}
  ~WipedBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
  Bytes bytes;
};

}  // namespace

SecureWriter::SecureWriter(std::shared_ptr<const noise::Transport> transport,
                           std::unique_ptr<WriteStream> stream)
    : transport_(std::move(transport)), stream_(std::move(stream)) {}

SecureWriter::~SecureWriter() = default;

Result<void> SecureWriter::send(ByteView message) {
  if (message.size() > MESSAGE_LIMIT) return fail("message too large");
  WipedBuffer plain(1 + CHUNK_LIMIT);
  // The length and the ciphertext go out in one write: the same bytes in half the packets.
  Bytes wire(2 + CHUNK_CIPHERTEXT_LIMIT);
  do {
    const std::size_t piece = std::min(message.size(), CHUNK_LIMIT);
    plain.bytes[0] = piece < message.size() ? MORE : LAST;
    std::copy_n(message.begin(), piece, plain.bytes.begin() + 1);
    QM_TRY_ASSIGN(const std::size_t length,
                  transport_->encrypt(nonce_, ByteView(plain.bytes).first(1 + piece),
                                      std::span(wire).subspan(2)));
    ++nonce_;
    wire[0] = static_cast<std::uint8_t>(length >> 8);
    wire[1] = static_cast<std::uint8_t>(length);
    QM_TRY(stream_->write_all(ByteView(wire).first(2 + length)));
    message = message.subspan(piece);
  } while (!message.empty());
  return {};
}

SecureReader::SecureReader(std::shared_ptr<const noise::Transport> transport,
                           std::unique_ptr<ReadStream> stream)
    : transport_(std::move(transport)), stream_(std::move(stream)) {}

SecureReader::~SecureReader() = default;

Result<Bytes> SecureReader::receive() {
  Bytes message;
  WipedBuffer plain(CHUNK_CIPHERTEXT_LIMIT);
  Bytes cipher(CHUNK_CIPHERTEXT_LIMIT);
  for (;;) {
    std::uint8_t prefix[2];
    QM_TRY(read_exact(*stream_, prefix));
    const std::size_t length = (std::size_t{prefix[0]} << 8) | prefix[1];
    QM_TRY(read_exact(*stream_, std::span(cipher).first(length)));
    QM_TRY_ASSIGN(const std::size_t got,
                  transport_->decrypt(nonce_, ByteView(cipher).first(length), plain.bytes));
    ++nonce_;
    if (got == 0) return fail("empty chunk");
    const std::size_t piece = got - 1;
    if (message.size() + piece > MESSAGE_LIMIT) return fail("message too large");
    message.insert(message.end(), plain.bytes.begin() + 1, plain.bytes.begin() + 1 + piece);
    const std::uint8_t flag = plain.bytes[0];
    if (flag == LAST) return message;
    if (flag != MORE) return fail("bad chunk flag " + std::to_string(flag));
  }
}

}  // namespace qm::secure
