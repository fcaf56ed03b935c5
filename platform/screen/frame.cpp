#include "platform/screen/frame.hpp"

namespace qm::screen {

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
  if (out_ == 0 || free_.size() >= count_) return;
  --out_;
  free_.push_back(std::move(buffer));
}

}  // namespace qm::screen
