/*
 * Puts stream bytes back in order and fills gaps from recovery shards. Stream bytes enter through
 * `data` and are kept by offset in `pieces_`; spares enter through `spare` and are grouped by
 * their chunk's offset in `groups_`. Both then call `restore`, which moves `delivered_` forward by
 * copying pieces to `ready_` and, when stuck, rebuilds the group covering that point and stores
 * the result as another piece. `held_` and `shard_bytes_` track the stored bytes and must change
 * with the maps.
 */
#include <algorithm>
#include <atomic>
#include <cstring>

#include "client/repair/repair.hpp"

namespace qm::repair {
namespace {

std::uint64_t get_be(ByteView bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | bytes[at + i];
  return value;
}

// Stops at 0 instead of wrapping. No stored piece is longer than KEPT_BEHIND, so a search from
// here misses none that reaches beyond `at`: a full piece at 100 ends at 32,868, and for `at`
// 32,867 the search starts at 99.
std::uint64_t behind(std::uint64_t at) {
  return at < KEPT_BEHIND ? 0 : at - KEPT_BEHIND;
}

// Shared by all restorers of the process. Relaxed order is enough because no other data depends on
// these totals.
std::atomic<std::uint64_t> rebuilt_bytes{0};
std::atomic<std::uint64_t> rebuilt_shards{0};
std::atomic<std::uint64_t> rebuilt_single{0};

void count_rebuilt(std::uint64_t bytes, std::uint64_t shards, bool single) {
  rebuilt_bytes.fetch_add(bytes, std::memory_order_relaxed);
  rebuilt_shards.fetch_add(shards, std::memory_order_relaxed);
  if (single) rebuilt_single.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Rebuilt rebuilt() {
  return Rebuilt{rebuilt_bytes.load(std::memory_order_relaxed),
                 rebuilt_shards.load(std::memory_order_relaxed),
                 rebuilt_single.load(std::memory_order_relaxed)};
}

// Cuts the input into pieces of at most PIECE bytes: 40,000 bytes at offset 0 become 32,768 at 0
// and 7,232 at 32,768. A repeat is skipped unless it is longer than the piece held at that offset.
Result<void> Restorer::data(std::uint64_t offset, ByteView bytes) {
  for (std::size_t start = 0; start < bytes.size(); start += PIECE) {
    const std::size_t length = std::min(PIECE, bytes.size() - start);
    const std::uint64_t at = offset + start;
    auto found = pieces_.find(at);
    if (found != pieces_.end() && found->second.size() >= length) continue;
    if (at + length <= delivered_) continue;
    store(at, Bytes(bytes.begin() + start, bytes.begin() + start + length));
  }
  // Checked before `restore`, so the new bytes count even if they could be delivered at once.
  if (held_ > MOST_HELD) return fail(std::string(TOO_MUCH_TEXT));
  restore();
  return {};
}

// Replaces a piece at the same offset and takes its size off first: 1,400 bytes in place of 1,000
// raise `held_` by 400.
void Restorer::store(std::uint64_t offset, Bytes bytes) {
  auto [it, added] = pieces_.try_emplace(offset);
  if (!added) held_ -= it->second.size();
  held_ += bytes.size();
  it->second = std::move(bytes);
}

bool Restorer::spare(ByteView datagram) {
  if (datagram.size() < HEADER) return false;
  SpareHeader header;
  header.offset = get_be(datagram, 0, 8);
  header.span = static_cast<std::uint32_t>(get_be(datagram, 8, 4));
  header.shard_size = static_cast<std::uint16_t>(get_be(datagram, 12, 2));
  header.count = datagram[14];
  header.first = datagram[15];
  if (header.span < 1 || header.span > PIECE) return false;
  // Also keeps zero out of the division below.
  if (header.shard_size < 2 || header.shard_size % 2 != 0) return false;
  // Rounds up: a span of 1,000 in shards of 400 needs (1,000 + 399) / 400 = 3 originals.
  const std::size_t k = (header.span + header.shard_size - 1) / header.shard_size;
  // Nothing before the secure channel is trusted: beyond what a sender of ours makes, a
  // rebuild costs a runtime thread far too long.
  if (k > MOST_ACCEPTED) return false;
  // Must come before the sums below, which could otherwise wrap.
  if (header.offset > UINT64_MAX - header.span) return false;
  if (header.offset + header.span <= delivered_) return false;
  if (header.offset > delivered_ + WINDOW) return false;

  // The first datagram of a group fixes its span, shard size and count; later ones must agree, as
  // shards of different layouts cannot be decoded together.
  auto group = groups_.find(header.offset);
  if (group == groups_.end()) {
    if (groups_.size() >= MOST_GROUPS) return false;
    group = groups_.emplace(header.offset, Group{header.span, header.shard_size, header.count, {}})
                .first;
  } else if (group->second.span != header.span || group->second.shard_size != header.shard_size ||
             group->second.count != header.count) {
    return false;
  }
  Group& g = group->second;
  std::size_t at = HEADER;
  // With `first` 3, `count` 6 and shards of 400 bytes, a datagram of 816 bytes gives shards 3 and
  // 4. A trailing part shorter than a shard is ignored.
  for (std::size_t index = header.first; index < g.count && datagram.size() - at >= g.shard_size;
       ++index, at += g.shard_size) {
    auto [shard, added] = g.shards.try_emplace(index);
    if (!added) shard_bytes_ -= shard->second.size();
    if (shard_bytes_ + g.shard_size > MOST_SHARD_BYTES) {
      // An empty entry must not stay, because `rebuild` counts the entries as usable shards.
      g.shards.erase(shard);
      break;
    }
    shard->second.assign(datagram.begin() + at, datagram.begin() + at + g.shard_size);
    shard_bytes_ += g.shard_size;
  }
  restore();
  return true;
}

// Once 50 ms are used, decoding waits until a second has passed since the window began. The check
// comes before the work, so one rebuild may overrun the budget.
bool Restorer::rebuild_allowed(Clock::time_point now) const {
  return now - budget_start_ >= std::chrono::seconds(1) || budget_used_ < REBUILD_BUDGET;
}

std::optional<Bytes> Restorer::rebuild(std::uint64_t at, const Group& group) {
  const std::size_t n = group.span;
  const std::size_t s = group.shard_size;
  const std::size_t k = (n + s - 1) / s;
  // The sender's only shard is then the chunk itself plus padding, so it is cut to length without
  // decoding or using the budget.
  if (k == 1) {
    auto shard = group.shards.find(0);
    if (shard == group.shards.end() || shard->second.size() < n) return std::nullopt;
    // Leaves out bytes already delivered: a group at 1,000 with span 500 counts 300 when
    // `delivered_` is 1,200. `restore` passes only groups ending beyond `delivered_`, so this
    // cannot wrap.
    count_rebuilt(at + n - delivered_, 1, true);
    return Bytes(shard->second.begin(), shard->second.begin() + n);
  }
  // The zeros past the span match the sender's padding, so the last shard equals what was encoded.
  Bytes buffer(k * s, 0);
  // The stretches of the span that pieces cover, merged: pieces may overlap (a rebuilt
  // group beside stream pieces), so counting copied bytes would take a shard with a hole
  // for a complete one.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
  const std::uint64_t end = at + n;
  for (auto it = pieces_.lower_bound(behind(at)); it != pieces_.end() && it->first < end; ++it) {
    const std::uint64_t from = std::max(it->first, at);
    const std::uint64_t to = std::min<std::uint64_t>(it->first + it->second.size(), end);
    if (from >= to) continue;
    std::memcpy(buffer.data() + (from - at), it->second.data() + (from - it->first), to - from);
    covered.emplace_back(from - at, to - at);
  }
  std::sort(covered.begin(), covered.end());
  std::vector<std::size_t> present(k, 0);
  present[k - 1] = k * s - n;  // the padding is known
  std::uint64_t reach = 0;
  for (auto [from, to] : covered) {
    // Counts overlapped bytes once. With span 1,000 and shards of 400, stretches 0-500 and 300-900
    // fill shards 0 and 1, while shard 2 has 200 bytes of padding plus 100 and stays incomplete.
    from = std::max(from, reach);
    if (from >= to) continue;
    reach = to;
    for (std::uint64_t shard = from / s; shard * s < to; ++shard) {
      present[shard] += std::min<std::uint64_t>(to, (shard + 1) * s) - std::max(from, shard * s);
    }
  }
  std::map<std::size_t, ByteView> originals;
  for (std::size_t i = 0; i < k; ++i) {
    if (present[i] == s) originals.emplace(i, ByteView(buffer.data() + i * s, s));
  }
  // Reed-Solomon needs k shards in total, whichever mix of originals and recovery they are.
  if (originals.size() + group.shards.size() < k) return std::nullopt;
  std::map<std::size_t, ByteView> recovery;
  for (const auto& [index, bytes] : group.shards) recovery.emplace(index, bytes);
  const auto now = Clock::now();
  if (!rebuild_allowed(now)) return std::nullopt;
  auto rebuilt = restore_originals(k, group.count, originals, recovery);
  const auto spent = Clock::now() - now;
  // A new window starts at the time this decode began, so its cost is charged to that window.
  // Failed decodes are charged too.
  if (now - budget_start_ >= std::chrono::seconds(1)) {
    budget_start_ = now;
    budget_used_ = {};
  }
  budget_used_ += spent;
  if (!rebuilt) return std::nullopt;
  count_rebuilt(at + n - delivered_, rebuilt->size(), false);
  for (const auto& [index, bytes] : *rebuilt) {
    std::memcpy(buffer.data() + index * s, bytes.data(), s);
  }
  buffer.resize(n);
  return buffer;
}

// Each round either moves `delivered_` forward, stores a rebuilt piece that the next round
// delivers, or stops.
void Restorer::restore() {
  for (;;) {
    const std::uint64_t t = delivered_;
    // Delivery: the first piece near t that reaches beyond it.
    bool moved = false;
    for (auto it = pieces_.lower_bound(behind(t)); it != pieces_.end() && it->first <= t; ++it) {
      const std::uint64_t end = it->first + it->second.size();
      if (end <= t) continue;
      const auto& bytes = it->second;
      // Skips what is already delivered: at t = 1,200, a piece of 500 bytes at 1,000 gives its
      // last 300. It is copied because the piece may still serve as originals for a rebuild.
      ready_.emplace_back(bytes.begin() + (t - it->first), bytes.end());
      delivered_ = end;
      moved = true;
      break;
    }
    if (moved) continue;
    // Repair: the group that covers t.
    auto group = groups_.upper_bound(t);
    if (group == groups_.begin()) break;
    --group;
    if (group->first + group->second.span <= t) break;
    auto rebuilt = rebuild(group->first, group->second);
    if (!rebuilt) break;
    store(group->first, std::move(*rebuilt));
  }
  // A group still reaching beyond `delivered_` may have begun up to a span earlier, so delivered
  // pieces stay that long.
  const std::uint64_t keep_from = behind(delivered_);
  while (!pieces_.empty()) {
    auto first = pieces_.begin();
    if (first->first + first->second.size() > keep_from) break;
    held_ -= first->second.size();
    pieces_.erase(first);
  }
  while (!groups_.empty()) {
    auto first = groups_.begin();
    if (first->first + first->second.span > delivered_) break;
    for (const auto& [index, bytes] : first->second.shards) shard_bytes_ -= bytes.size();
    groups_.erase(first);
  }
}

bool Restorer::gap_left() const {
  for (auto it = pieces_.lower_bound(behind(delivered_)); it != pieces_.end(); ++it) {
    if (!it->second.empty() && it->first + it->second.size() > delivered_) return true;
  }
  return false;
}

}  // namespace qm::repair
