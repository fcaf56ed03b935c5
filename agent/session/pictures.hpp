#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "agent/capture/display_feed.hpp"
#include "agent/capture/encode.hpp"
#include "agent/capture/shared_picture.hpp"
#include "agent/pace/pace.hpp"
#include "agent/session/session.hpp"
#include "agent/session/video_stream.hpp"
#include "protocol/agent_message.hpp"

namespace qm::session {

// Sends one frame of a picture of `width` × `height`; gives the frame's number.
using FrameSender = std::function<Result<std::uint64_t>(
    std::uint32_t width, std::uint32_t height, Encoding encoding, std::vector<Strip> strips,
    ByteView payload)>;

// Snaps a wanted video scale down to 1, 0.75, 0.5 or 0.375.
double snap_scale(double scale);
// The video scale the rate `rate` (bits a second) allows for a `width` × `height` picture.
double wanted_scale(std::uint32_t rate, std::uint32_t width, std::uint32_t height);
// The encoder size for a picture at `scale`: each side rounded down to even, at least 2.
std::pair<std::uint32_t, std::uint32_t> video_size(std::uint32_t width, std::uint32_t height,
                                                   double scale);

// The picture path of one session's frame loop: watches the shared feed of the display the
// viewer wants at the rate it wants (one capture and one conversion per picture and size for
// all sessions, each JPEG strip encoded once per quality), sends the strips that changed as JPEG
// or, for an active viewer that takes video, the whole picture as H.264 scaled to the measured
// rate; strips that went out only as video are sent again as sharp JPEG once the screen is still.
// Owned by the frame loop's thread.
class Pictures {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kFrameWait{20};
  static constexpr std::chrono::milliseconds kRefineDelay{180};

  explicit Pictures(ViewerSession& session);
  ~Pictures();

  // One turn's picture step with the turn's copy of the view. An error ends the loop.
  Result<void> step(const View& view, pace::Pace& pace, const FrameSender& send);

  // What the step keeps, for tests.
  const std::vector<capture::StripRange>& refinements() const { return refine_; }
  bool has_encoder() const { return video_.has_value(); }
  bool encoder_failed() const { return encoder_failed_; }
  double encoder_scale() const { return encoder_scale_; }
  std::optional<std::uint32_t> source_fps() const {
    return source_ ? std::optional(source_fps_) : std::nullopt;
  }

 private:
  bool open_source(const View& view, std::uint32_t fps);
  bool pick_scale(std::uint32_t w, std::uint32_t h, double wanted, std::uint32_t rate) const;
  Result<void> refine(pace::Pace& pace, const FrameSender& send);
  Result<void> take_picture(const View& view, bool same_view, pace::Pace& pace,
                            const FrameSender& send, std::uint8_t quality);
  using VideoFrames = std::vector<std::shared_ptr<const VideoStream::Frame>>;
  // The frames to send and the stream they come from.
  Result<std::pair<VideoFrames, VideoStream::Member*>> video_frames(
      const std::shared_ptr<const capture::SharedPicture>& picture, std::uint32_t rate);
  // Sends the frames in order while the pacer has room (the first in any case); gives how
  // many went.
  Result<std::size_t> send_video(const VideoFrames& frames, bool same_view, pace::Pace& pace,
                                 const FrameSender& send, Clock::time_point taken_at);

  ViewerSession& session_;
  std::optional<capture::Watcher> source_;
  std::uint32_t source_fps_ = 0;
  std::optional<std::uint32_t> source_display_;
  std::shared_ptr<const capture::SharedPicture> previous_;
  // The encoder shared with the sessions that see the same pictures at the same encoder size;
  // while this session cannot follow it, one of its own beside it.
  std::optional<VideoStream::Member> video_;
  std::optional<VideoStream::Member> own_video_;
  Bytes sent_block_;               // the parameter-set block the viewer got last
  std::uint64_t sent_stream_ = 0;  // the stream of the last video frame sent
  std::uint32_t encoder_w_ = 0, encoder_h_ = 0;
  double encoder_scale_ = 1;
  bool encoder_failed_ = false;
  std::vector<capture::StripRange> refine_;
  bool pending_ = false;
  Clock::time_point last_frame_;
  View last_view_{std::nullopt, 0, false, false, false};
  capture::Encoded encoded_;
};

}  // namespace qm::session
