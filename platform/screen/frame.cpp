/*
 * Merges half-open row ranges, and lends out pixel buffers under a lock while counting those that
 * are out. The pool starts with empty buffers, so whoever takes one must size it.
 */
#include "platform/screen/frame.hpp"

#include <algorithm>

namespace qm::screen {

void add_rows(RowRanges& rows, std::uint32_t first, std::uint32_t end) {
  if (first >= end) return;
  rows.emplace_back(first, end);
  std::sort(rows.begin(), rows.end());
  RowRanges merged;
  for (const auto& r : rows) {
    // Ranges that only touch are joined too: [0, 4) and [4, 9) become [0, 9).
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  rows = std::move(merged);
}

void add_rows(std::optional<RowRanges>& rows, const std::optional<RowRanges>& more) {
  if (!rows) return;
  if (!more) {
    rows.reset();
    return;
  }
  for (const auto& r : *more) add_rows(*rows, r.first, r.second);
}

FramePool::FramePool(std::size_t count) : count_(count) {
  free_.resize(count);
}

std::optional<Bytes> FramePool::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return std::nullopt;
  Bytes buffer = std::move(free_.back());
  free_.pop_back();
  ++out_;
  return buffer;
}

void FramePool::recycle(Bytes buffer) {
  std::lock_guard lock(mutex_);
  // With nothing out, a returned buffer is a stranger and is dropped.
  if (out_ == 0 || free_.size() >= count_) return;
  --out_;
  free_.push_back(std::move(buffer));
}

}  // namespace qm::screen
