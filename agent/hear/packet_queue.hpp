#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "protocol/bytes.hpp"

namespace qm::hear {

// Sound packets on their way from the capture to the frame loop. Neither side ever waits:
// a packet that finds the queue full is dropped, so a slow reader loses sound instead of
// stalling the capture.
class PacketQueue {
 public:
  enum class Put { Queued, Full, Closed };

  explicit PacketQueue(std::size_t capacity) : capacity_(capacity) {}

  Put put(Bytes packet) {
    std::lock_guard lock(mutex_);
    if (closed_) return Put::Closed;
    if (packets_.size() >= capacity_) return Put::Full;
    packets_.push_back(std::move(packet));
    return Put::Queued;
  }

  // Every packet waiting, oldest first.
  std::vector<Bytes> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out(std::make_move_iterator(packets_.begin()),
                           std::make_move_iterator(packets_.end()));
    packets_.clear();
    return out;
  }

  // The reader is gone: later puts find the queue closed.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    packets_.clear();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<Bytes> packets_;
  bool closed_ = false;
};

}  // namespace qm::hear
