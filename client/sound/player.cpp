/*
 * Decodes Opus packets and hands the sound to an output device through a shared queue. `start`
 * builds the decoder and queue for the device's format before starting the output, whose callback
 * drains the queue. `play` decodes a packet, resamples it and adds the frames.
 */
#include "client/sound/player.hpp"

#include <opus/opus.h>

#include <cstdio>

namespace qm::sound {

void Player::FreeDecoder::operator()(OpusDecoder* decoder) const {
  opus_decoder_destroy(decoder);
}

Result<Player> Player::start() {
  QM_TRY_ASSIGN(auto output, sound_out::open_speakers());
  return start(std::move(output));
}

Result<Player> Player::start(std::unique_ptr<sound_out::Output> output) {
  QM_ASSERT(output);
  const sound_out::Format format = output->format();
  // A zero rate would also break the division that gives `step_`.
  if (format.rate == 0 || format.channels == 0) return fail("unexpected sound format");

  Player player;
  int status = OPUS_OK;
  player.decoder_.reset(opus_decoder_create(kRate, kChannels, &status));
  if (status != OPUS_OK || !player.decoder_) return fail(opus_strerror(status));

  player.queue_ = std::make_unique<Queue>(format.rate);
  player.broken_ = std::make_shared<std::atomic<bool>>(false);
  // Input frames per output frame: 2 for a device at 24,000 Hz, 0.5 at 96,000.
  player.step_ = static_cast<double>(kRate) / format.rate;
  player.decoded_.resize(kPacketSamples);
  // Room for a packet's frames plus rounding: 884 at 44,100 Hz.
  player.resampled_.reserve(kPacketFrames * format.rate / kRate + 2);

  // The queue is on the heap, so this pointer stays valid when the Player is moved. The error
  // callback shares ownership of its flag instead.
  Queue* queue = player.queue_.get();
  const unsigned channels = format.channels;
  auto fill = [queue, channels](std::span<float> samples) { queue->fill(samples, channels); };
  auto on_error = [broken = player.broken_](const Error& error) {
    std::fprintf(stderr, "sound: %s\n", error.text().c_str());
    broken->store(true);
  };
  QM_TRY(output->start(std::move(fill), std::move(on_error)));
  player.output_ = std::move(output);
  return player;
}

Player& Player::operator=(Player&& other) noexcept {
  if (this == &other) return *this;
  // Must come first: a memberwise move would replace `queue_` while the old stream's callback
  // could still use it.
  output_.reset();
  queue_ = std::move(other.queue_);
  broken_ = std::move(other.broken_);
  decoder_ = std::move(other.decoder_);
  step_ = other.step_;
  position_ = other.position_;
  previous_ = other.previous_;
  decoded_ = std::move(other.decoded_);
  resampled_ = std::move(other.resampled_);
  output_ = std::move(other.output_);
  return *this;
}

Result<void> Player::play(ByteView packet) {
  const int frames =
      opus_decode_float(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                        decoded_.data(), static_cast<int>(kPacketFrames), 0);
  if (frames < 0) return fail(opus_strerror(frames));

  // Linear interpolation between the previous and the current input frame.
  resampled_.clear();
  for (int i = 0; i < frames; ++i) {
    const Frame current{decoded_[2 * i], decoded_[2 * i + 1]};
    // `position_` is where the next output frame lies between `previous_` (0) and `current` (1).
    // With step 0.5 each input frame gives outputs at 0 and 0.5; with step 2 every other one gives
    // none.
    while (position_ < 1) {
      const float t = static_cast<float>(position_);
      resampled_.push_back({previous_.left + (current.left - previous_.left) * t,
                            previous_.right + (current.right - previous_.right) * t});
      position_ += step_;
    }
    // Carries the remainder into the next frame, and across packets too, so there is no jump where
    // they join.
    position_ -= 1;
    previous_ = current;
  }
  queue_->add(resampled_);
  return {};
}

}  // namespace qm::sound
