#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "client/sound/format.hpp"

namespace qm::sound {

// The jitter buffer between the network and the sound device: frames at the device's rate,
// oldest first. Playing starts once `target` frames are held; an underrun stops it and
// raises the target by 20 ms, up to 300 ms; latency above target + 150 ms is shed by
// dropping the oldest frames.
//
// Shared by the thread that adds decoded sound and the device's real-time thread, behind
// one mutex held for one packet or one device buffer. Its storage is a ring sized once at
// construction, so neither side allocates after that.
class Queue {
 public:
  explicit Queue(unsigned device_rate);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds resampled frames, then sheds latency when too much has piled up.
  void add(std::span<const Frame> frames);

  // Fills one device buffer of interleaved samples (already silent), for a device of
  // `channels` channels. Only whole device frames are written.
  void fill(std::span<float> samples, unsigned channels);

  std::size_t size() const;
  std::size_t target() const;
  bool playing() const;
  unsigned device_rate() const { return rate_; }

 private:
  void push_back(Frame frame);
  Frame pop_front();

  const unsigned rate_;
  const std::size_t max_target_;
  const std::size_t slack_;
  mutable std::mutex mutex_;
  std::vector<Frame> ring_;
  std::size_t head_ = 0;  // index of the oldest frame
  std::size_t count_ = 0;
  std::size_t target_;
  bool playing_ = false;
};

}  // namespace qm::sound
