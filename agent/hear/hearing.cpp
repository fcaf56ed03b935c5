/*
 * Fills a packet queue from one of two producers, the recorder's callback or a tone thread, each
 * pushing stereo samples through a packer; take() empties it. Producers share ownership of the
 * queue, so moving a Hearing doesn't disturb them. problem() judges only the recorder.
 */
#include "agent/hear/hearing.hpp"

#include <cmath>
#include <mutex>

#include "client/sound/packer.hpp"

namespace qm::hear {
namespace {

// What the recorder's thread feeds: the packer and the queue's sending end.
struct Feed {
  explicit Feed(sound::Packer p, std::shared_ptr<PacketQueue> q)
      : packer(std::move(p)), queue(std::move(q)) {}
  std::mutex mutex;
  sound::Packer packer;
  std::shared_ptr<PacketQueue> queue;
};

void run_tone(sound::Packer packer, std::shared_ptr<PacketQueue> queue) {
  constexpr float kTwoPi = 6.2831855f;
  std::uint32_t a = 0, c = 0;
  for (;;) {
    // 48000 samples hold exactly 440 periods, so resetting the counter there leaves no jump in the
    // wave.
    float s = std::sin(kTwoPi * static_cast<float>(a * 440) / 48000.0f);
    if (auto packet = packer.push(0.2f * s, 0.2f * s)) {
      // Only a closed queue ends the thread; with a full one the tone goes on.
      if (queue->put(std::move(*packet)) == PacketQueue::Put::Closed) return;
    }
    if (++a == 48000) a = 0;
    // 960 samples are 20 ms at 48000 a second, hence the sleep.
    if (++c == 960) {
      c = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace

Hearing::Hearing()
    : packets_(std::make_shared<PacketQueue>(kQueuedPackets)),
      started_(std::chrono::steady_clock::now()) {}

Hearing::Hearing(Hearing&&) noexcept = default;
Hearing::~Hearing() {
  // Stop the producers first: the recorder's thread is gone once it is released, and the
  // tone thread ends at its next packet when it finds the queue closed.
  recorder_.reset();
  // A moved-from Hearing has no queue. Closing must come before the join, or the tone thread would
  // never end.
  if (packets_) packets_->close();
  if (tone_.joinable()) tone_.join();
}

Result<Hearing> Hearing::start() {
  QM_TRY_ASSIGN(sound::Packer packer, sound::Packer::create());
  Hearing hearing;
  auto feed = std::make_shared<Feed>(std::move(packer), hearing.packets_);
  auto recorder = sound_in::Recorder::start([feed](std::span<const float> samples) {
    std::lock_guard lock(feed->mutex);
    // Samples come as left and right in turn; an unpaired last one is ignored.
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
      if (auto packet = feed->packer.push(samples[i], samples[i + 1]))
        (void)feed->queue->put(std::move(*packet));  // full or closed: dropped
    }
  });
  if (!recorder) return std::move(recorder).error().context("sound didn't start");
  hearing.recorder_ = std::move(*recorder);
  return hearing;
}

Result<Hearing> Hearing::demo() {
  QM_TRY_ASSIGN(sound::Packer packer, sound::Packer::create());
  Hearing hearing;
  hearing.tone_ = std::thread(run_tone, std::move(packer), hearing.packets_);
  return hearing;
}

std::vector<Bytes> Hearing::take() {
  return packets_->take_all();
}

std::optional<Error> Hearing::problem() const {
  // The demo tone has no recorder and so never reports a problem.
  if (!recorder_) return std::nullopt;
  switch (recorder_->state()) {
    case sound_in::State::Running:
      // Set only when a call sees the recorder running, so a recording that ran and failed between
      // two calls is still reported as a failed start.
      ran_ = true;
      return std::nullopt;
    case sound_in::State::Failed: {
      Error why = recorder_->failure().value_or(Error("the sound recording ended"));
      if (ran_) return why;
      return std::move(why).context("sound didn't start");
    }
    case sound_in::State::Starting:
      if (std::chrono::steady_clock::now() - started_ > kStartTimeout)
        return Error("sound didn't start");
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qm::hear
