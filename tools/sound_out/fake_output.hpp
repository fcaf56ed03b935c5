#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound_out/output.hpp"

namespace qm::fake {

// A sound device that plays nothing: the test pulls buffers itself, as the device's thread
// would, and can raise a stream error.
class FakeOutput final : public sound_out::Output {
 public:
  struct Handle {
    sound_out::Fill fill;
    sound_out::OnError on_error;
    std::optional<Error> fail_start;

    // One device buffer of `frames` frames, silent before the fill as a device gives it.
    std::vector<float> pull(std::size_t frames, unsigned channels) {
      std::vector<float> samples(frames * channels, 0.0f);
      fill(samples);
      return samples;
    }
  };

  FakeOutput(sound_out::Format format, std::shared_ptr<Handle> handle)
      : format_(format), handle_(std::move(handle)) {}

  sound_out::Format format() const override { return format_; }
  Result<void> start(sound_out::Fill fill, sound_out::OnError on_error) override {
    if (handle_->fail_start) return *handle_->fail_start;
    handle_->fill = std::move(fill);
    handle_->on_error = std::move(on_error);
    return {};
  }
  ~FakeOutput() override {
    handle_->fill = nullptr;
    handle_->on_error = nullptr;
  }

 private:
  sound_out::Format format_;
  std::shared_ptr<Handle> handle_;
};

}  // namespace qm::fake
