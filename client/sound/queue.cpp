/*
 * Keeps a ring of frames that add fills at the tail and fill drains from the head. Both hold the
 * mutex for the whole call, so position, count, target and playing state change together. fill
 * also decides when playback starts and stops, and the target it raises moves the level at which
 * add begins to drop.
 */
#include "client/sound/queue.hpp"

#include <algorithm>

#include "protocol/result.hpp"

namespace qm::sound {

Queue::Queue(unsigned device_rate)
    : rate_(device_rate),
      max_target_(std::size_t{device_rate} * 3 / 10),
      slack_(std::size_t{device_rate} * 3 / 20),
      target_(std::size_t{device_rate} * 60 / 1000) {
  QM_ASSERT(device_rate > 0);
  // Before shedding the queue never holds more than the largest target, the slack and one
  // packet resampled to the device rate; a little more covers rounding.
  const std::size_t packet = kPacketFrames * device_rate / kRate + 2;
  ring_.resize(max_target_ + slack_ + 2 * packet + 16);
}

// Takes no lock, and neither does pop_front: the caller already holds mutex_, which must not be
// locked twice by one thread.
void Queue::push_back(Frame frame) {
  if (count_ == ring_.size()) pop_front();  // cannot happen given the sizing; never overrun
  ring_[(head_ + count_) % ring_.size()] = frame;
  ++count_;
}

// Needs count_ > 0, since the unsigned count would wrap below zero.
Frame Queue::pop_front() {
  const Frame frame = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return frame;
}

void Queue::add(std::span<const Frame> frames) {
  std::lock_guard lock(mutex_);
  for (Frame frame : frames) push_back(frame);
  // At 48000 Hz the first target is 2880 and the slack 7200, so 10081 frames are cut to the newest
  // 2880.
  if (count_ > target_ + slack_) {
    const std::size_t drop = count_ - target_;
    head_ = (head_ + drop) % ring_.size();
    count_ = target_;
  }
}

void Queue::fill(std::span<float> samples, unsigned channels) {
  if (channels == 0) return;
  std::lock_guard lock(mutex_);
  const std::size_t frames = samples.size() / channels;
  for (std::size_t i = 0; i < frames; ++i) {
    Frame frame;
    if (!playing_ && count_ >= target_) playing_ = true;
    if (playing_) {
      if (count_ == 0) {
        playing_ = false;
        // At 48000 Hz this adds 960 frames, reaching the 14400 maximum after 12 underruns; nothing
        // lowers it again.
        target_ = std::min(target_ + rate_ / 50, max_target_);
      } else {
        frame = pop_front();
      }
    }
    float* out = samples.data() + i * channels;
    if (channels == 1) {
      out[0] = (frame.left + frame.right) * 0.5f;
    } else {
      out[0] = frame.left;
      out[1] = frame.right;
      std::fill(out + 2, out + channels, 0.0f);
    }
  }
}

std::size_t Queue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::size_t Queue::target() const {
  std::lock_guard lock(mutex_);
  return target_;
}

bool Queue::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

}  // namespace qm::sound
