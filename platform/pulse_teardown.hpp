#pragma once

#include <pulse/pulseaudio.h>

namespace qm::pulse {

// Ends a threaded-loop connection to the sound server: the stream and the context lose their
// callbacks (so none runs into an object being destroyed) and are disconnected under the
// loop's lock, then the loop stops and everything is freed. Any of the three may be null.
inline void tear_down(pa_threaded_mainloop*& loop, pa_context*& context, pa_stream*& stream) {
  if (!loop) return;
  pa_threaded_mainloop_lock(loop);
  if (stream) {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }
  if (context) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
  }
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);
  if (context) pa_context_unref(context);
  context = nullptr;
  pa_threaded_mainloop_free(loop);
  loop = nullptr;
}

}  // namespace qm::pulse
