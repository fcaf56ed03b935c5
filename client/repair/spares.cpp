/*
 * Makes the spare datagrams for a chunk and estimates the loss rate that decides how many.
 * `make_spares` pads the chunk to whole shards, has recovery shards encoded and passes them to
 * `pack_spares`, which adds the 16-byte header that `Restorer::spare` reads. A chunk that fits in
 * one shard is simply sent again, whatever the loss rate.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "client/repair/repair.hpp"

namespace qm::repair {
namespace {

void put_be(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::size_t round_up(std::size_t value, std::size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

std::vector<Bytes> pack_spares(std::uint64_t offset, std::uint32_t span, std::uint16_t shard_size,
                               std::uint8_t count, const std::vector<Bytes>& recovery) {
  std::vector<Bytes> datagrams;
  for (std::size_t first = 0; first < recovery.size(); first += SHARDS_PER_DATAGRAM) {
    const std::size_t n = std::min(SHARDS_PER_DATAGRAM, recovery.size() - first);
    Bytes datagram;
    datagram.reserve(HEADER + n * shard_size);
    put_be(datagram, offset, 8);
    put_be(datagram, span, 4);
    put_be(datagram, shard_size, 2);
    datagram.push_back(count);
    // The index of the datagram's first shard: seven shards travel as 3, 3 and 1, with `first` 0,
    // 3 and 6.
    datagram.push_back(static_cast<std::uint8_t>(first));
    for (std::size_t i = first; i < first + n; ++i) {
      datagram.insert(datagram.end(), recovery[i].begin(), recovery[i].end());
    }
    datagrams.push_back(std::move(datagram));
  }
  return datagrams;
}

Result<std::vector<Bytes>> make_spares(std::uint64_t offset, ByteView chunk,
                                       std::size_t max_datagram, double loss_rate) {
  // The size test comes before the subtraction, which would otherwise wrap. The least room gives
  // shards of 100 bytes, so a full chunk of 32,768 makes 328 originals, just what the receiver
  // accepts.
  if (chunk.empty() || max_datagram < HEADER || max_datagram - HEADER < LEAST_ROOM) {
    return std::vector<Bytes>{};
  }
  const std::size_t room = max_datagram - HEADER;
  const std::size_t length = chunk.size();
  // An even third of the room, so three shards fit: 1,184 bytes give 394, and a chunk of 1,000
  // then has k = 3.
  const std::size_t shard_size = std::min(round_up(length, 2), room / 3 / 2 * 2);
  const std::size_t k = (length + shard_size - 1) / shard_size;
  std::size_t count = 1;
  if (k > 1) {
    // Written as a negation so that NaN also yields no spares.
    if (!(loss_rate >= LEAST_LOSS)) return std::vector<Bytes>{};
    // The expected number of lost datagrams, plus a margin of two square roots. At loss 0.02,
    // 32,768 bytes and room 1,184, x is about 0.55 and `wanted` 3, so `count` is 15, or five full
    // datagrams.
    const double x = loss_rate * (static_cast<double>(length) / static_cast<double>(room));
    const double wanted = std::ceil(x + 2 * std::sqrt(x));
    // Capped before the cast, which is undefined for a value out of range; the eighth leaves space
    // for 4 * f + 3.
    const std::size_t f = wanted >= static_cast<double>(std::numeric_limits<std::size_t>::max() / 8)
                              ? std::numeric_limits<std::size_t>::max() / 8
                              : std::max<std::size_t>(1, static_cast<std::size_t>(wanted));
    count = std::min({round_up(4 * f + 3, 3), round_up(k, 3) * 2, MOST_RECOVERY});
  }
  Bytes padded(chunk.begin(), chunk.end());
  padded.resize(k * shard_size, 0);
  std::vector<Bytes> recovery;
  if (k == 1) {
    recovery.push_back(std::move(padded));
  } else {
    QM_TRY_ASSIGN(recovery, encode(padded, k, shard_size, count));
  }
  return pack_spares(offset, static_cast<std::uint32_t>(length),
                     static_cast<std::uint16_t>(shard_size), static_cast<std::uint8_t>(count),
                     recovery);
}

// Adds the growth of the running totals to the decayed sums; ten seconds halve the old ones. A
// total that went down adds nothing.
double Losses::rate(const PathCounts& counts, Clock::time_point now) {
  if (now - refreshed_ > REFRESH) {
    const double seconds = std::chrono::duration<double>(now - refreshed_).count();
    const double decay = std::exp2(-seconds / HALVING_SECONDS);
    refreshed_ = now;
    sent_ = sent_ * decay +
            static_cast<double>(counts.sent > sent_seen_ ? counts.sent - sent_seen_ : 0);
    lost_ = lost_ * decay +
            static_cast<double>(counts.lost > lost_seen_ ? counts.lost - lost_seen_ : 0);
    sent_seen_ = counts.sent;
    lost_seen_ = counts.lost;
  }
  // The floor damps early readings: 1 lost of 10 sent gives 0.02, not 0.1.
  return lost_ / std::max(sent_, LEAST_SENT);
}

}  // namespace qm::repair
