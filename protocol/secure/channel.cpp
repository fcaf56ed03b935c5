/*
 * Carries whole messages over a byte stream as encrypted chunks, each a 2-byte big-endian length
 * followed by ciphertext whose first plaintext byte says whether more chunks follow. The writer
 * splits and seals, and the reader buffers, opens and joins. Each half counts its own nonces from
 * zero and the count is not sent, so both ends must handle the same chunks in the same order.
 */
#include "protocol/secure/channel.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>

namespace qm::secure {
namespace {

constexpr std::uint8_t MORE = 1;
constexpr std::uint8_t LAST = 0;
constexpr std::size_t PREFIX = 2;
// Room for four whole chunks: one read on a busy socket usually brings several.
constexpr std::size_t READ_AHEAD = 4 * (PREFIX + CHUNK_CIPHERTEXT_LIMIT);

void wipe(Bytes& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace

SecureWriter::SecureWriter(std::shared_ptr<const noise::Transport> transport,
                           std::unique_ptr<WriteStream> stream)
    : transport_(std::move(transport)), stream_(std::move(stream)) {}

SecureWriter::~SecureWriter() {
  wipe(wire_);
}

Result<void> SecureWriter::send(ByteView message) {
  if (message.size() > MESSAGE_LIMIT) return fail("message too large");
  if (wire_.empty()) wire_.resize(PREFIX + CHUNK_CIPHERTEXT_LIMIT);
  const std::span<std::uint8_t> chunk = std::span(wire_).subspan(PREFIX);
  // The body runs at least once, so an empty message still sends one LAST chunk. A message of
  // 70000 bytes becomes a MORE chunk of 65518 and a LAST chunk of 4482, whose length prefix is
  // 4482 + 1 + 16 = 4499.
  do {
    const std::size_t piece = std::min(message.size(), CHUNK_LIMIT);
    chunk[0] = piece < message.size() ? MORE : LAST;
    std::copy_n(message.begin(), piece, chunk.begin() + 1);
    // Encrypted in place: the ciphertext overwrites the plaintext it came from.
    auto sealed = transport_->encrypt(nonce_, ByteView(chunk).first(1 + piece), chunk);
    if (!sealed) {
      sodium_memzero(chunk.data(), 1 + piece);
      return std::move(sealed).error();
    }
    const std::size_t length = *sealed;
    // Advanced before the write, so even a failed write leaves no nonce to be used twice under
    // this key.
    ++nonce_;
    wire_[0] = static_cast<std::uint8_t>(length >> 8);
    wire_[1] = static_cast<std::uint8_t>(length);
    // The length and the ciphertext go out in one write: the same bytes in half the packets.
    QM_TRY(stream_->write_all(ByteView(wire_).first(PREFIX + length)));
    message = message.subspan(piece);
  } while (!message.empty());
  return {};
}

SecureReader::SecureReader(std::shared_ptr<const noise::Transport> transport,
                           std::unique_ptr<ReadStream> stream)
    : transport_(std::move(transport)), stream_(std::move(stream)) {}

SecureReader::~SecureReader() {
  wipe(in_);
}

// `count` is at most 65535, well below the buffer size, so the bytes fit once the unread part has
// moved to the front.
Result<void> SecureReader::fill(std::size_t count) {
  if (end_ - begin_ >= count) return {};
  if (begin_ + count > in_.size()) {
    // Only ciphertext waits here, so moving it leaves nothing secret behind.
    std::copy(in_.begin() + static_cast<std::ptrdiff_t>(begin_),
              in_.begin() + static_cast<std::ptrdiff_t>(end_), in_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < count) {
    QM_TRY_ASSIGN(const std::size_t got, stream_->read_some(std::span(in_).subspan(end_)));
    if (got == 0) return fail("connection closed");
    end_ += got;
  }
  return {};
}

Result<Bytes> SecureReader::receive() {
  Bytes message;
  QM_TRY(receive(message));
  return message;
}

Result<void> SecureReader::receive(Bytes& message) {
  message.clear();
  if (in_.empty()) in_.resize(READ_AHEAD);
  for (;;) {
    // With nothing unread, going back to the start costs no copy and gives the next read the whole
    // buffer.
    if (begin_ == end_) begin_ = end_ = 0;
    QM_TRY(fill(PREFIX));
    const std::size_t length = (std::size_t{in_[begin_]} << 8) | in_[begin_ + 1];
    begin_ += PREFIX;
    QM_TRY(fill(length));
    const std::span<std::uint8_t> chunk = std::span(in_).subspan(begin_, length);
    // Moved past the chunk before it is opened, so the plaintext lies outside in_[begin_, end_)
    // and fill never moves it. The span stays valid because fill does not run again until the
    // chunk is wiped.
    begin_ += length;
    QM_TRY_ASSIGN(const std::size_t got, transport_->decrypt(nonce_, chunk, chunk));
    ++nonce_;
    // An authentic chunk holds at least its flag byte; without this check `got - 1` would wrap
    // around.
    if (got == 0) return fail("empty chunk");
    const std::size_t piece = got - 1;
    const std::uint8_t flag = chunk[0];
    const bool fits = message.size() + piece <= MESSAGE_LIMIT;
    if (fits) message.insert(message.end(), chunk.begin() + 1, chunk.begin() + 1 + piece);
    // Wiped before the size and flag checks return, so those error paths leave no plaintext in the
    // buffer either.
    sodium_memzero(chunk.data(), got);
    if (!fits) return fail("message too large");
    if (flag == LAST) return {};
    if (flag != MORE) return fail("bad chunk flag " + std::to_string(flag));
  }
}

}  // namespace qm::secure
