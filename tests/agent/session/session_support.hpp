/*
 * Drives a viewer session from a test without a network: messages go in as serialized bytes, and
 * what the session sends is decoded and stored by a sink. Loop runs the session's stream() on its
 * own thread and feeds a Collector, while the test thread polls and reads copies taken under the
 * Collector's mutex. The sink holds a bare pointer to its Collector, so the Collector must outlive
 * the Loop. The picture helpers turn stored frames into RGB pixels that can be compared with the
 * demo source.
 */
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/capture/source.hpp"
#include "agent/session/session.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/viewer_message.hpp"
#include "tools/fake_host.hpp"

namespace qm::session::testing {

inline std::string text_of(const ViewerMessage& message) {
  std::string out;
  ViewerMessage::serialize(message, out);
  return out;
}

inline Result<void> send(ViewerSession& session, const ViewerMessage& message) {
  return session.handle(as_bytes(text_of(message)));
}

// Polls `done` until it holds or a generous time passes (builds run side by side here).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // The condition is tested before the deadline, so it runs at least once even with a zero limit.
  // It runs on the caller's thread and must do its own locking.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Received {
  AgentMessage message;
  Bytes payload;
};

// A viewer's end of the frame loop: keeps every message it is given.
class Collector {
 public:
  Sink sink() {
    return [this](ByteView framed) -> Result<void> {
      QM_TRY_ASSIGN(auto decoded, AgentMessage::decode(framed));
      std::lock_guard lock(mutex_);
      // Counts stored messages of every kind, not just frames: with 2, two are kept and the third
      // fails without being stored.
      if (fail_after_ && received_.size() >= *fail_after_) return fail("link down");
      received_.push_back(
          Received{decoded.message, Bytes(decoded.payload.begin(), decoded.payload.end())});
      if (auto* frame = std::get_if<AgentMessage::Frame>(&decoded.message.value)) {
        // Runs with mutex_ held, so the callback must not call back into this Collector, or it
        // would deadlock.
        if (on_frame_) on_frame_(frame->header);
      }
      return {};
    };
  }
  template <class T>
  std::vector<Received> all() {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const auto& r : received_) {
      if (std::holds_alternative<T>(r.message.value)) out.push_back(r);
    }
    return out;
  }
  std::vector<Received> everything() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  template <class T>
  std::size_t count() {
    return all<T>().size();
  }
  // Waits until at least `n` messages of kind T came.
  template <class T>
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually([&] { return count<T>() >= n; }, limit);
  }
  // Called on the loop's thread for each frame, as a viewer's reader would act on it.
  void on_frame(std::function<void(const FrameHeader&)> f) {
    std::lock_guard lock(mutex_);
    on_frame_ = std::move(f);
  }
  void fail_after(std::size_t n) {
    std::lock_guard lock(mutex_);
    fail_after_ = n;
  }

 private:
  std::mutex mutex_;
  std::vector<Received> received_;
  std::optional<std::size_t> fail_after_;
  std::function<void(const FrameHeader&)> on_frame_;
};

// Runs a session's frame loop on a thread of its own; stopping ends it.
class Loop {
 public:
  Loop(std::shared_ptr<ViewerSession> session, Collector& collector)
      : session_(std::move(session)), thread_([this, sink = collector.sink()] {
          auto r = session_->stream(sink);
          std::lock_guard lock(mutex_);
          result_ = std::move(r);
          ended_ = true;
        }) {}
  ~Loop() { close(); }
  // Ends the loop and lets go of the session.
  void close() {
    // A second call, such as the destructor's after an explicit close, does nothing. The session
    // is closed first so that stream() can return, and released only after the join because the
    // thread still uses session_.
    if (!session_) return;
    session_->close();
    if (thread_.joinable()) thread_.join();
    session_.reset();
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  Result<void> result() {
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  std::shared_ptr<ViewerSession> session_;
  std::mutex mutex_;
  bool ended_ = false;
  Result<void> result_;
  // Declared last so that the mutex and result fields exist before the thread starts and writes to
  // them.
  std::thread thread_;
};

// Decodes the JPEG strips of a frame into one RGB picture of the frame's size.
inline capture::Picture paint(const Received& r, capture::Picture base = {}) {
  const auto& h = std::get<AgentMessage::Frame>(r.message.value).header;
  // A base of the same size is kept and painted over, so folding frames in order preserves rows a
  // later frame leaves out.
  if (base.width != h.width || base.height != h.height) {
    base = capture::Picture{h.width, h.height, Bytes(std::size_t{h.width} * h.height * 3)};
  }
  tjhandle tj = tjInitDecompress();
  std::size_t at = 0;
  for (const Strip& s : h.strips) {
    int w = 0, hh = 0, sub = 0, space = 0;
    const unsigned char* jpeg = r.payload.data() + at;
    EXPECT_EQ(tjDecompressHeader3(tj, jpeg, s.len, &w, &hh, &sub, &space), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(w), h.width);
    EXPECT_EQ(static_cast<std::uint32_t>(hh), s.height);
    // Strips lie back to back in the payload, and each lands at its own row: y 32 at width 640
    // starts at byte 61440. Pitch 0 means tightly packed rows.
    EXPECT_EQ(tjDecompress2(tj, jpeg, s.len, base.pixels.data() + std::size_t{s.y} * h.width * 3, w,
                            0, hh, TJPF_RGB, 0),
              0);
    at += s.len;
  }
  EXPECT_EQ(at, r.payload.size());
  tjDestroy(tj);
  return base;
}

inline double mean_difference(const capture::Picture& a, const capture::Picture& b) {
  EXPECT_EQ(a.pixels.size(), b.pixels.size());
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
    sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  }
  // Averages over colour bytes, from 0 for equal pictures to 255, so a small local error can
  // vanish in a large picture.
  return sum / static_cast<double>(a.pixels.size());
}

// Takes the picture straight from the demo source, without session or JPEG, as the reference for
// painted frames.
inline capture::Picture demo_picture(std::uint32_t max_width,
                                     std::optional<std::uint32_t> display) {
  auto source = capture::Source::demo(2, display);
  EXPECT_TRUE(source.update(std::chrono::seconds(5)).value());
  return **source.picture(max_width);
}

// Throws if the message is not a frame. The reference points into `r`, which must outlive it.
inline const FrameHeader& header(const Received& r) {
  return std::get<AgentMessage::Frame>(r.message.value).header;
}

}  // namespace qm::session::testing
