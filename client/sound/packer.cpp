#include "client/sound/packer.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>

namespace qm::sound {
namespace {

constexpr int kBitrate = 96000;
constexpr int kComplexity = 5;
// Samples below this are silence; the threshold itself already counts as sound.
constexpr float kSilence = 0.00001f;
// Silent packets still sent in a row before the packer goes quiet.
constexpr unsigned kSilentPacketsSent = 10;

}  // namespace

void Packer::FreeEncoder::operator()(OpusEncoder* encoder) const {
  opus_encoder_destroy(encoder);
}

Packer::Packer(std::unique_ptr<OpusEncoder, FreeEncoder> encoder) : encoder_(std::move(encoder)) {}

Result<Packer> Packer::create() {
  int status = OPUS_OK;
  std::unique_ptr<OpusEncoder, FreeEncoder> encoder(
      opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &status));
  if (status != OPUS_OK || !encoder) return fail(opus_strerror(status));
  status = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kBitrate));
  if (status != OPUS_OK) return fail(opus_strerror(status));
  status = opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(kComplexity));
  if (status != OPUS_OK) return fail(opus_strerror(status));
  return Packer(std::move(encoder));
}

std::optional<Bytes> Packer::push(float left, float right) {
  samples_[filled_++] = left;
  samples_[filled_++] = right;
  if (filled_ < kPacketSamples) return std::nullopt;
  filled_ = 0;

  bool silent = true;
  for (float sample : samples_) {
    if (!(std::fabs(sample) < kSilence)) {
      silent = false;
      break;
    }
  }
  // Held just above the limit so that years of silence cannot wrap it round.
  silent_count_ = silent ? std::min(silent_count_ + 1, kSilentPacketsSent + 1) : 0;
  if (silent_count_ > kSilentPacketsSent) return std::nullopt;

  Bytes packet(kMaxPacketBytes, 0);
  const opus_int32 length =
      opus_encode_float(encoder_.get(), samples_.data(), static_cast<int>(kPacketFrames),
                        packet.data(), static_cast<opus_int32>(packet.size()));
  if (length < 0) return std::nullopt;
  packet.resize(static_cast<std::size_t>(length));
  return packet;
}

}  // namespace qm::sound
