/*
 * Plays float samples on PulseAudio's default sink, pulling them from the caller's fill function
 * on the loop's thread. open() connects, asks for the default sink's name and then for its rate
 * and channel layout; start() builds the stream from these. PulseAudio answers asynchronously, so
 * both methods sleep in wait() while callbacks record the answers and signal the loop. Once
 * playback has started, on_write supplies the sound, and a lost stream or connection is reported
 * through the error callback, once.
 */
#include <pulse/pulseaudio.h>

#include <cstring>
#include <string>

#include "platform/pulse_teardown.hpp"
#include "platform/sound_out/output.hpp"

namespace qm::sound_out {
namespace {

// How long the server may take to answer each step of opening.
constexpr pa_usec_t kAnswerTimeout = 5 * PA_USEC_PER_SEC;
// The server's buffer ahead of the device, and how much it asks for at a time. PulseAudio's
// default of about two seconds would swamp the player's jitter buffer.
constexpr pa_usec_t kBufferAhead = 40 * PA_USEC_PER_MSEC;
// For a stereo sink at 48,000 frames a second this is 480 frames or 3840 bytes, and the 40 ms
// ahead are 15360 bytes.
constexpr pa_usec_t kRequestSize = 10 * PA_USEC_PER_MSEC;

class PulseOutput final : public Output {
 public:
  PulseOutput() = default;
  // The callbacks are registered with this object's address, so it must stay the one owner of the
  // loop, context and stream.
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;

  ~PulseOutput() override { pulse::tear_down(loop_, context_, stream_); }

  Result<void> open() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail("no sound main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quillmere");
    if (!context_) return fail("no sound context");
    pa_context_set_state_callback(context_, &PulseOutput::on_context_state, this);
    if (pa_threaded_mainloop_start(loop_) < 0) return fail("no sound thread");

    // The loop thread runs from here on, so PulseAudio may be called only under its lock. Sleeping
    // in wait() releases the lock, which lets the callbacks run.
    Lock lock(loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return server_error();
    if (!wait([&] { return context_ready(); })) return server_error();

    // Lives in this call's stack frame. That is why finish() cancels an unanswered request: its
    // callback must not write here after open() has returned.
    struct Found {
      pa_threaded_mainloop* loop;
      bool done = false;
      std::string sink;
      pa_sample_spec spec{};
      pa_channel_map map{};
    } found{loop_};
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto& f = *static_cast<Found*>(user);
          // Without a default sink the name stays empty, which becomes "no speakers" below.
          if (info && info->default_sink_name) f.sink = info->default_sink_name;
          f.done = true;
          pa_threaded_mainloop_signal(f.loop, 0);
        },
        &found);
    if (!finish(op, found.done)) return server_error();
    if (found.sink.empty()) return fail("no speakers");
    // The flag is used again for the second request; left true, it would end that wait before the
    // answer came.
    found.done = false;
    bool have_sink = false;
    struct SinkQuery {
      Found* found;
      bool* have;
    } query{&found, &have_sink};
    op = pa_context_get_sink_info_by_name(
        context_, found.sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto& q = *static_cast<SinkQuery*>(user);
          // The callback runs once with the sink and eol 0, then again with a nonzero eol at the
          // end of the list or on an error. Only that last call sets done, so an unknown sink ends
          // the wait with have_sink still false.
          if (info && eol == 0) {
            q.found->spec = info->sample_spec;
            q.found->map = info->channel_map;
            *q.have = true;
          } else {
            q.found->done = true;
          }
          pa_threaded_mainloop_signal(q.found->loop, 0);
        },
        &query);
    if (!finish(op, found.done)) return server_error();
    if (!have_sink || found.spec.rate == 0 || found.spec.channels == 0) return fail("no speakers");
    sink_ = found.sink;
    format_ = {found.spec.rate, found.spec.channels};
    map_ = found.map;
    return {};
  }

  Format format() const override { return format_; }

  // Needs a successful open() first. The fill function can be called before this returns, since
  // the server may ask for sound while wait() sleeps; both functions are therefore stored before
  // the stream is made.
  Result<void> start(Fill fill, OnError on_error) override {
    QM_ASSERT(!stream_);
    fill_ = std::move(fill);
    on_error_ = std::move(on_error);
    Lock lock(loop_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format_.rate,
                              static_cast<std::uint8_t>(format_.channels)};
    stream_ = pa_stream_new(context_, "Sound", &spec, &map_);
    if (!stream_) return context_error();
    pa_stream_set_state_callback(stream_, &PulseOutput::on_stream_state, this);
    pa_stream_set_write_callback(stream_, &PulseOutput::on_write, this);
    pa_buffer_attr attr;
    // The largest 32-bit value leaves a field to the server's default; only tlength and minreq are
    // chosen here.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferAhead, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kRequestSize, &spec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(stream_, sink_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr) < 0)
      return context_error();
    if (!wait([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; }))
      return context_error();
    // Set under the lock and only after success: earlier failures are returned from here, later
    // ones go to on_error_.
    started_ = true;
    return {};
  }

 private:
  // Holds the loop's lock for a scope. It is for the calling thread only: callbacks run with the
  // lock held already.
  struct Lock {
    explicit Lock(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  bool context_ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

  // Tells wait() that its condition can no longer come true. Before start() there is no stream, so
  // the context alone decides.
  bool broken() const {
    const auto state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return true;
    return stream_ && (pa_stream_get_state(stream_) == PA_STREAM_FAILED ||
                       pa_stream_get_state(stream_) == PA_STREAM_TERMINATED);
  }

  // With the loop locked: waits until `done` holds, the connection breaks or the server
  // stops answering. Gives whether `done` holds.
  template <class Done>
  bool wait(Done done) {
    bool timed_out = false;
    struct Alarm {
      bool* flag;
      pa_threaded_mainloop* loop;
    } alarm{&timed_out, loop_};
    // A silent server causes no signal at all, so without this timer the wait could sleep for
    // ever.
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + kAnswerTimeout,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
          auto& a = *static_cast<Alarm*>(user);
          *a.flag = true;
          pa_threaded_mainloop_signal(a.loop, 0);
        },
        &alarm);
    while (!done() && !broken() && !timed_out) pa_threaded_mainloop_wait(loop_);
    // The timer's callback writes to alarm and timed_out, so it must be gone before they leave
    // scope.
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    // Asked once more, so an answer that arrives together with the timeout still counts.
    return done();
  }

  // Takes `done` by reference because the request's callback changes it during the wait; a copy
  // would stay false. A null request was never sent and fails at once.
  bool finish(pa_operation* op, const bool& done) {
    if (!op) return false;
    const bool ok = wait([&] { return done; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  // With no error code recorded, as after a timeout, the cause stays "did not answer".
  Error server_error() const {
    const char* why = "the sound server did not answer";
    if (context_ && pa_context_errno(context_) != PA_OK)
      why = pa_strerror(pa_context_errno(context_));
    return Error("no speakers", Error(why));
  }

  Error context_error() const {
    const int code = pa_context_errno(context_);
    return Error(code != PA_OK ? pa_strerror(code) : "the sound server did not answer");
  }

  // One lost connection can bring both the context and the stream callback here; reported_ lets
  // the first through. Before started_ is set, start() returns the error itself.
  void report_failure() {
    if (!started_ || reported_) return;
    reported_ = true;
    const int code = pa_context_errno(context_);
    if (on_error_) on_error_(Error(code != PA_OK ? pa_strerror(code) : "sound stream ended"));
  }

  static void on_context_state(pa_context* context, void* user) {
    auto& self = *static_cast<PulseOutput*>(user);
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) self.report_failure();
    // Signalled on each change, good or bad, so that wait() checks its conditions again.
    pa_threaded_mainloop_signal(self.loop_, 0);
  }

  static void on_stream_state(pa_stream* stream, void* user) {
    auto& self = *static_cast<PulseOutput*>(user);
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self.report_failure();
    pa_threaded_mainloop_signal(self.loop_, 0);
  }

  static void on_write(pa_stream* stream, std::size_t wanted, void* user) {
    auto& self = *static_cast<PulseOutput*>(user);
    const std::size_t frame_bytes = sizeof(float) * self.format_.channels;
    // The server may grant less than was asked for, so this repeats until less than one frame is
    // left.
    while (wanted >= frame_bytes) {
      void* data = nullptr;
      std::size_t bytes = wanted;
      if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) return;
      // With 8-byte stereo frames, a grant of 100 bytes is cut to 96, so a frame is never split.
      bytes -= bytes % frame_bytes;
      if (bytes == 0) {
        // A begun write has to be either written or cancelled.
        pa_stream_cancel_write(stream);
        return;
      }
      // Whatever the fill function leaves untouched plays as silence.
      std::memset(data, 0, bytes);
      self.fill_(std::span<float>(static_cast<float*>(data), bytes / sizeof(float)));
      if (pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      wanted -= bytes;
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::string sink_;
  Format format_;
  pa_channel_map map_{};
  Fill fill_;
  OnError on_error_;
  bool started_ = false;
  bool reported_ = false;
};

}  // namespace

Result<std::unique_ptr<Output>> open_speakers() {
  auto output = std::make_unique<PulseOutput>();
  QM_TRY(output->open());
  return std::unique_ptr<Output>(std::move(output));
}

}  // namespace qm::sound_out
