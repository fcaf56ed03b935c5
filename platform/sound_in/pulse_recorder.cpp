/*
 * Captures what the default output plays and hands it to a sink on PulseAudio's loop thread.
 * Recorder::start() only sets the connection going; callbacks do the rest. A ready context opens
 * the stream, a ready stream turns Starting into Running, and arriving data is copied and passed
 * to the sink. Trouble with either one ends in Failed with a reason. The mutex guards just the
 * state and that reason, which other threads may read.
 */
#include <pulse/pulseaudio.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pulse_teardown.hpp"
#include "platform/sound_in/recorder.hpp"

namespace qm::sound_in {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint8_t kChannels = 2;
// Ask for 20 ms pieces: what one sound packet holds.
constexpr std::uint32_t kFragmentBytes = kRate / 50 * kChannels * sizeof(float);

class PulseRecorder final : public Recorder {
 public:
  explicit PulseRecorder(Sink sink) : sink_(std::move(sink)) {}

  // Any of the three can still be null here, when begin() gave up early or the context never
  // became ready.
  ~PulseRecorder() override { pulse::tear_down(loop_, context_, stream_); }

  Result<void> begin() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail("can't make the sound server's loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quillmere");
    if (!context_) return fail("can't make a sound server connection");
    pa_context_set_state_callback(context_, &PulseRecorder::on_context, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(pa_strerror(pa_context_errno(context_)));
    // Started last: until now there is no loop thread, so the context could be set up without
    // taking the loop's lock.
    if (pa_threaded_mainloop_start(loop_) < 0) return fail("can't start the sound server's loop");
    return {};
  }

  State state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }

  std::optional<Error> failure() const override {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void failed(std::string why) {
    std::lock_guard lock(mutex_);
    // The first reason is kept, so a later consequence of the same failure doesn't replace it.
    if (state_ == State::Failed) return;
    state_ = State::Failed;
    failure_ = Error(std::move(why));
  }

  static void on_context(pa_context* context, void* self_ptr) {
    auto* self = static_cast<PulseRecorder*>(self_ptr);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        self->open_stream();
        break;
      case PA_CONTEXT_FAILED:
        self->failed(pa_strerror(pa_context_errno(context)));
        break;
      case PA_CONTEXT_TERMINATED:
        self->failed("the sound server went away");
        break;
      default:
        break;
    }
  }

  // Runs inside the context callback, where the loop's lock is already held, so it must not take
  // it. Errors go to failed() because start() doesn't wait for this step.
  void open_stream() {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream_ = pa_stream_new(context_, "System sound", &spec, &map);
    if (!stream_) return failed(pa_strerror(pa_context_errno(context_)));
    pa_stream_set_state_callback(stream_, &PulseRecorder::on_stream, this);
    pa_stream_set_read_callback(stream_, &PulseRecorder::on_read, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // the server's defaults, but for the piece size
    // 48000 / 50 is 960 frames; with 2 channels of 4 bytes that makes 7680 bytes.
    attr.fragsize = kFragmentBytes;
    if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) <
        0) {
      failed(pa_strerror(pa_context_errno(context_)));
    }
  }

  static void on_stream(pa_stream* stream, void* self_ptr) {
    auto* self = static_cast<PulseRecorder*>(self_ptr);
    switch (pa_stream_get_state(stream)) {
      case PA_STREAM_READY: {
        std::lock_guard lock(self->mutex_);
        // Only Starting moves on, so a failure already noted isn't overwritten.
        if (self->state_ == State::Starting) self->state_ = State::Running;
        break;
      }
      case PA_STREAM_FAILED:
        self->failed(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
        break;
      case PA_STREAM_TERMINATED:
        self->failed("the sound recording ended");
        break;
      default:
        break;
    }
  }

  static void on_read(pa_stream* stream, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseRecorder*>(self_ptr);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &bytes) < 0) return;
      if (bytes == 0) return;
      // No data with a length is a hole in the recording: nothing to hand on.
      if (data) {
        // Whole frames only: 7684 bytes would give 960 frames and leave out the last 4 bytes.
        std::size_t frames = bytes / (sizeof(float) * kChannels);
        self->samples_.resize(frames * kChannels);
        std::memcpy(self->samples_.data(), data, frames * kChannels * sizeof(float));
        // The span points into samples_, which the next piece overwrites, so it holds only during
        // this call. No lock is held, so the sink may take its time without blocking state().
        self->sink_(self->samples_);
      }
      // Holes are dropped too, or the next peek would return the same one again.
      pa_stream_drop(stream);
    }
  }

  Sink sink_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::vector<float> samples_;  // the loop thread's alone

  mutable std::mutex mutex_;
  State state_ = State::Starting;
  std::optional<Error> failure_;
};

}  // namespace

Result<std::unique_ptr<Recorder>> Recorder::start(Sink sink) {
  auto recorder = std::make_unique<PulseRecorder>(std::move(sink));
  QM_TRY(recorder->begin());
  return std::unique_ptr<Recorder>(std::move(recorder));
}

}  // namespace qm::sound_in
