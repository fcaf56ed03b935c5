#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

// Forward error correction over a direct path: after each chunk written to the QUIC stream
// the sender sends spare datagrams (Reed-Solomon recovery shards of that chunk); the receiver
// keeps stream pieces by offset and rebuilds a missing stretch from the spares it holds
// before QUIC has retransmitted it.
namespace qm::repair {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t PIECE = 32'768;  // a TCP read, a stream read, a stored piece
inline constexpr std::size_t HEADER = 16;     // of a spare datagram
inline constexpr std::size_t LEAST_ROOM = 300;
inline constexpr std::size_t SHARDS_PER_DATAGRAM = 3;
inline constexpr std::size_t MOST_RECOVERY = 120;
inline constexpr double LEAST_LOSS = 0.001;
inline constexpr auto SPARE_DELAY = std::chrono::milliseconds(4);
inline constexpr auto REFRESH = std::chrono::milliseconds(100);
inline constexpr double HALVING_SECONDS = 10;
inline constexpr double LEAST_SENT = 50;
inline constexpr std::size_t MOST_ORIGINALS = 1'024;    // what the coder can take
inline constexpr std::size_t MOST_ACCEPTED = 328;       // the most this sender makes
inline constexpr std::uint64_t WINDOW = 33'554'432;     // groups beyond `delivered`
inline constexpr std::uint64_t MOST_HELD = 33'554'431;  // bytes in pieces
inline constexpr std::size_t MOST_GROUPS = 256;
inline constexpr std::uint64_t KEPT_BEHIND = 32'768;
inline constexpr std::uint64_t MOST_SHARD_BYTES = 16 << 20;            // stored recovery shards
inline constexpr auto REBUILD_BUDGET = std::chrono::milliseconds(50);  // of every second

inline constexpr std::string_view TOO_MUCH_TEXT = "too much behind a gap";
inline constexpr std::string_view GAP_AT_END_TEXT = "the stream ended with a gap";

// ---- The erasure coder ----

// Whether the coder takes k originals with `count` recovery shards.
bool coder_supports(std::size_t k, std::size_t count);
// `count` recovery shards of S bytes over the k originals laid out back to back in
// `originals` (k × S bytes, S even).
Result<std::vector<Bytes>> encode(ByteView originals, std::size_t k, std::size_t shard_size,
                                  std::size_t count);
// The missing originals by index, from the complete originals and the recovery shards held.
Result<std::map<std::size_t, Bytes>> restore_originals(
    std::size_t k, std::size_t count, const std::map<std::size_t, ByteView>& originals,
    const std::map<std::size_t, ByteView>& recovery);

// ---- The sender ----

struct SpareHeader {
  std::uint64_t offset = 0;
  std::uint32_t span = 0;
  std::uint16_t shard_size = 0;
  std::uint8_t count = 0;
  std::uint8_t first = 0;
};

// The spare datagrams of one chunk (possibly none). `max_datagram` is 0 when the connection
// cannot send datagrams.
Result<std::vector<Bytes>> make_spares(std::uint64_t offset, ByteView chunk,
                                       std::size_t max_datagram, double loss_rate);
// The recovery shards three to a datagram, in index order.
std::vector<Bytes> pack_spares(std::uint64_t offset, std::uint32_t span, std::uint16_t shard_size,
                               std::uint8_t count, const std::vector<Bytes>& recovery);

// What the connection says it sent and lost, in packets.
struct PathCounts {
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;
};

// The sender's estimate of the connection's loss rate, decayed with a 10 s halving time.
class Losses {
 public:
  explicit Losses(Clock::time_point now = Clock::now()) : refreshed_(now) {}
  // Refreshes from `counts` when more than 100 ms passed since the last refresh.
  double rate(const PathCounts& counts, Clock::time_point now = Clock::now());

 private:
  std::uint64_t sent_seen_ = 0;
  std::uint64_t lost_seen_ = 0;
  double sent_ = 0;
  double lost_ = 0;
  Clock::time_point refreshed_;
};

// ---- The receiver ----

class Restorer {
 public:
  // Stream bytes at `offset`, in any order, repeats allowed.
  Result<void> data(std::uint64_t offset, ByteView bytes);
  // A spare datagram: whether it was taken.
  bool spare(ByteView datagram);
  // Delivers what can be delivered, rebuilding from spares where it can.
  void restore();

  // Buffers waiting to go to the local socket, in stream order.
  std::deque<Bytes>& ready() { return ready_; }
  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t held() const { return held_; }
  std::size_t groups() const { return groups_.size(); }
  // Whether bytes at or beyond `delivered` are still held (a gap remains).
  bool gap_left() const;

 private:
  struct Group {
    std::uint32_t span = 0;
    std::uint16_t shard_size = 0;
    std::uint8_t count = 0;
    std::map<std::size_t, Bytes> shards;
  };
  std::optional<Bytes> rebuild(std::uint64_t at, const Group& group);
  void store(std::uint64_t offset, Bytes bytes);
  bool rebuild_allowed(Clock::time_point now) const;

  std::deque<Bytes> ready_;
  std::uint64_t delivered_ = 0;
  std::map<std::uint64_t, Bytes> pieces_;
  std::uint64_t held_ = 0;
  std::map<std::uint64_t, Group> groups_;
  std::uint64_t shard_bytes_ = 0;
  Clock::time_point budget_start_{};
  Clock::duration budget_used_{};
};

// What the restorers of this process rebuilt from spares so far: bytes they delivered
// before the stream brought them, original shards decoded, and of those the chunks of one
// shard (taken whole from a spare).
struct Rebuilt {
  std::uint64_t bytes = 0;
  std::uint64_t shards = 0;
  std::uint64_t single = 0;
};
Rebuilt rebuilt();

// ---- The pump ----

// What arrives from the peer on the QUIC connection.
struct Incoming {
  enum class Kind { Chunk, End, Datagram };
  Kind kind = Kind::Chunk;
  std::uint64_t offset = 0;  // of a chunk
  Bytes bytes;
};

// The side of a QUIC connection the pump uses: one bidirectional stream and datagrams. All
// calls come from the connection's own strand.
class Link {
 public:
  virtual ~Link() = default;
  // The next chunk of the stream (at most 32,768 bytes, any order), its end, or a
  // datagram; when both are waiting, which comes first is chosen at random.
  virtual asio::awaitable<Result<Incoming>> receive() = 0;
  // Queues all of `bytes` on the stream; waits while too much is unacknowledged.
  virtual asio::awaitable<Result<void>> write(ByteView bytes) = 0;
  // Ends the stream after what was written.
  virtual void finish() = 0;
  // An unreliable datagram; failures are ignored.
  virtual void send_datagram(ByteView bytes) = 0;
  // The largest datagram that can go now, 0 when none can.
  virtual std::size_t max_datagram() = 0;
  virtual PathCounts counts() = 0;
};

struct PumpOptions {
  bool spares = true;  // off: this end sends none, so lost bytes wait for QUIC (for comparing)
};

// Copies the local TCP stream to the link and back, with spares, until both directions
// ended or one failed. Runs on the executor of `stream`, which must be the link's.
asio::awaitable<Result<void>> repair_pump(Link& link, asio::ip::tcp::socket& stream,
                                          PumpOptions options = {});

}  // namespace qm::repair
