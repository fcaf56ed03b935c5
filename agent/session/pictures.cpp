/*
 * Turns the shared display feed into frames for one viewer, one step() per turn of the frame loop.
 * A turn opens or retunes the source, then either takes a picture and sends it as JPEG or video,
 * or, when nothing changed, sharpens strips that went out as video. previous_ is the picture the
 * viewer is taken to show and the base for finding changes, so it moves on only after a send
 * succeeds. pending_ carries unsent changes to the next turn, and refine_ lists the strips still
 * owed as JPEG.
 */
#include "agent/session/pictures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "client/video/payload.hpp"

namespace qm::session {

namespace {

constexpr std::uint32_t kActiveFps = 60;
constexpr std::uint32_t kIdleFps = 2;
constexpr std::uint8_t kActiveQuality = 85;
constexpr std::uint8_t kIdleQuality = 70;
constexpr double kRateDivisor = 1.8;
// How far the encoder's scale may exceed the wanted one before it is replaced at once: 1 against
// 0.5 is too far (1 > 0.7), 1 against 0.75 isn't (1 < 1.05).
constexpr double kShrinkTrigger = 1.4;
constexpr auto kRebuildQuiet = std::chrono::seconds(1);
constexpr std::uint64_t kRefineThreshold = 60000;

void print(const Error& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
}

bool contains(const std::vector<capture::StripRange>& strips, const capture::StripRange& s) {
  return std::find(strips.begin(), strips.end(), s) != strips.end();
}

}  // namespace

// Rounds down to a step, except that 0.375 is the floor: a wanted 0.2 still gives 0.375.
double snap_scale(double scale) {
  if (scale >= 1) return 1;
  if (scale >= 0.75) return 0.75;
  if (scale >= 0.5) return 0.5;
  return 0.375;
}

double wanted_scale(std::uint32_t rate, std::uint32_t width, std::uint32_t height) {
  double pixels = static_cast<double>(width) * static_cast<double>(height);
  if (pixels <= 0) return 1;
  // The root turns a share of the pixels into a scale per side. For 1920 × 1080 at 2,000,000 bits
  // a second: 2,000,000 / 1.8 / 2,073,600 is about 0.54, its root about 0.73, which snaps to 0.5.
  return snap_scale(std::sqrt(static_cast<double>(rate) / kRateDivisor / pixels));
}

std::pair<std::uint32_t, std::uint32_t> video_size(std::uint32_t width, std::uint32_t height,
                                                   double scale) {
  auto side = [&](std::uint32_t n) {
    auto v = static_cast<std::uint32_t>(std::floor(static_cast<double>(n) * scale));
    // Clearing the lowest bit makes the side even: 956 at 0.75 is 717 and becomes 716. A side that
    // comes to 0 is lifted to 2 below.
    v &= ~1u;
    return std::max<std::uint32_t>(v, 2);
  };
  return {side(width), side(height)};
}

Pictures::Pictures(ViewerSession& session) : session_(session), last_frame_(Clock::now()) {}
Pictures::~Pictures() = default;

bool Pictures::open_source(const View& view, std::uint32_t fps) {
  if (source_ && source_display_ == view.display) {
    // The same display at another rate: the feed and its current frame stay.
    source_->set_fps(fps);
    source_fps_ = fps;
    return true;
  }
  // Left before the new feed is joined, so that a failed join leaves source_ empty and the next
  // step() tries again; the sleep keeps those tries from spinning.
  source_.reset();
  auto feed = capture::DisplayFeed::join(session_.host().demo(), view.display);
  if (!feed) {
    print(feed.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return false;
  }
  source_.emplace(std::move(*feed), fps);
  source_fps_ = fps;
  source_display_ = view.display;
  return true;
}

// Tells whether the encoder must be replaced. A new picture size or a far too large scale is acted
// on at once; smaller corrections wait until no frame has gone out for kRebuildQuiet.
bool Pictures::pick_scale(std::uint32_t w, std::uint32_t h, double wanted,
                          std::uint32_t rate) const {
  if (w != encoder_w_ || h != encoder_h_) return true;
  if (encoder_scale_ > kShrinkTrigger * wanted) return true;
  if (Clock::now() - last_frame_ <= kRebuildQuiet) return false;
  if (encoder_scale_ > wanted) return true;
  // Growing needs twice the rate, so that the scale doesn't swing to and fro. At 1920 × 1080,
  // going from 0.5 to 0.75 takes about 4.2 million bits a second, not 2.1 million.
  return wanted_scale(rate / 2, w, h) > encoder_scale_;
}

Result<void> Pictures::step(const View& view, pace::Pace& pace, const FrameSender& send) {
  std::uint32_t fps = view.active ? kActiveFps : kIdleFps;
  std::uint8_t quality = view.active ? kActiveQuality : kIdleQuality;
  if (!source_ || source_fps_ != fps || source_display_ != view.display) {
    if (!open_source(view, fps)) return {};
  }
  bool same_view = view == last_view_;
  Result<void> done;
  // A changed view is served at once from the current picture, without waiting for the screen to
  // change.
  if (previous_ && !same_view) {
    done = take_picture(view, same_view, pace, send, quality);
  } else {
    auto updated = source_->update(kFrameWait);
    if (!updated) {
      print(updated.error());
      source_.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return {};
    }
    if (*updated || pending_) {
      done = take_picture(view, same_view, pace, send, quality);
    } else {
      // Returns without storing last_view_, so a new view that has no picture yet still counts as
      // changed next turn.
      return refine(pace, send);
    }
  }
  last_view_ = view;
  return done;
}

Result<void> Pictures::take_picture(const View& view, bool same_view, pace::Pace& pace,
                                    const FrameSender& send, std::uint8_t quality) {
  auto taken_at = Clock::now();
  // Noted before the picture is fetched, so that input applied during the fetch isn't credited to
  // it.
  session_.inputs_at_picture_.exchange(session_.inputs_applied_->load());
  QM_TRY_ASSIGN(std::shared_ptr<const capture::SharedPicture> picture,
                source_->picture(view.max_width));
  if (!picture) return {};
  auto changed = capture::changes(*picture, same_view ? previous_.get() : nullptr);
  pending_ = !changed.empty();
  if (changed.empty()) return {};

  std::uint32_t w = picture->width, h = picture->height;
  std::uint32_t rate = pace.rate();
  double wanted = view.scaled ? wanted_scale(rate, w, h) : 1.0;
  bool want_video = view.active && view.video && !encoder_failed_;
  const void* feed = source_->feed().get();
  // The feed's address is part of the test because a source opened anew may bring another feed,
  // whose pictures the old stream doesn't carry.
  if (want_video && (!video_ || video_->key().feed != feed || pick_scale(w, h, wanted, rate))) {
    auto [ew, eh] = video_size(w, h, wanted);
    own_video_.reset();
    video_.reset();
    auto made =
        VideoStream::join(VideoStream::Key{feed, w, h, ew, eh, VideoStream::rate_class(rate)});
    if (made) {
      video_.emplace(std::move(*made));
      encoder_w_ = w;
      encoder_h_ = h;
      encoder_scale_ = wanted;
    } else {
      print(made.error());
      // Nothing in this class clears this flag: after one failure the viewer gets JPEG for as long
      // as this object lives.
      encoder_failed_ = true;
    }
  }
  // One or two changed strips, such as a blinking cursor, go as sharp JPEG beside a scaled-down
  // stream, which is kept for the next larger change.
  bool small = same_view && changed.size() <= 2 && video_ && encoder_scale_ < 1;
  if (!want_video || !video_ || encoder_failed_ || small) {
    if (small) {
      std::erase_if(refine_, [&](const capture::StripRange& s) { return contains(changed, s); });
    } else {
      own_video_.reset();
      video_.reset();
      refine_.clear();
    }
    QM_TRY(capture::encode(*picture, changed, quality, encoded_));
    session_.sending_grab_ = picture->grabbed;
    QM_TRY_ASSIGN(std::uint64_t seq, send(w, h, Encoding::Jpeg, encoded_.strips, encoded_.payload));
    last_frame_ = Clock::now();
    pace.sent(seq, encoded_.payload.size(), taken_at);
    // Reached only after a successful send; until then the old base and pending_ stay, so the
    // changes aren't lost.
    previous_ = std::move(picture);
    pending_ = false;
    return {};
  }
  QM_TRY_ASSIGN(auto taken, video_frames(picture, rate));
  auto& [frames, from] = taken;
  if (frames.empty()) return {};  // still pending: the next turn takes a picture again
  auto sent = send_video(frames, same_view, pace, send, taken_at);
  // `from` points into video_ or own_video_, so neither may be reset between video_frames() and
  // this call.
  if (sent) from->sent(*sent);
  QM_TRY(std::move(sent));
  // Frames another session encoded may lag behind the newest picture: it goes out next turn.
  pending_ = previous_ != picture;
  return {};
}

Result<std::pair<Pictures::VideoFrames, VideoStream::Member*>> Pictures::video_frames(
    const std::shared_ptr<const capture::SharedPicture>& picture, std::uint32_t rate) {
  // The shared stream is asked first on every picture, even while own_video_ is in use, so that
  // this session returns to it as soon as it can follow.
  QM_TRY_ASSIGN(VideoStream::Member::Take shared, video_->take(picture, rate));
  if (shared.following) {
    own_video_.reset();
    return std::pair(std::move(shared.frames), &*video_);
  }
  // Until the shared stream's next key frame, the pictures go through an encoder of our own.
  if (!own_video_) {
    auto made = VideoStream::own(video_->key());
    if (!made) {
      print(made.error());
      encoder_failed_ = true;
      // With no frames the caller leaves pending_ set, and encoder_failed_ sends the next turn
      // down the JPEG path.
      return std::pair(VideoFrames{}, &*video_);
    }
    own_video_.emplace(std::move(*made));
  }
  QM_TRY_ASSIGN(VideoStream::Member::Take own, own_video_->take(picture, rate));
  return std::pair(std::move(own.frames), &*own_video_);
}

Result<std::size_t> Pictures::send_video(const VideoFrames& frames, bool same_view,
                                         pace::Pace& pace, const FrameSender& send,
                                         Clock::time_point taken_at) {
  std::size_t i = 0;
  for (; i < frames.size() && (i == 0 || pace.has_room()); ++i) {
    const VideoStream::Frame& frame = *frames[i];
    const capture::SharedPicture& picture = *frame.picture;
    // The strips the frame changes on the viewer's screen; none for a frame of a picture no
    // newer than the one it shows, which the viewer decodes only to follow the stream.
    const bool fresh = i == 0 && !same_view;
    const bool newer = fresh || !previous_ || picture.order > previous_->order;
    std::vector<capture::StripRange> shown;
    if (newer) shown = capture::changes(picture, fresh ? nullptr : previous_.get());
    if (fresh) refine_.clear();
    // Removing a strip before adding it again keeps the list free of duplicates and puts the
    // latest change last, so refine() begins with strips that have been unchanged longest.
    std::erase_if(refine_, [&](const capture::StripRange& s) { return contains(shown, s); });
    std::vector<Strip> records;
    for (const auto& s : shown) {
      refine_.push_back(s);
      records.push_back(Strip{s.y, s.height, 0});
    }
    // The parameter sets go with a stream's first frame and whenever they change.
    const bool block = frame.stream != sent_stream_ || frame.block != sent_block_;
    const Bytes payload =
        video::make_payload(block ? ByteView(frame.block) : ByteView{}, frame.sample);
    sent_stream_ = frame.stream;
    sent_block_ = frame.block;
    session_.sending_grab_ = picture.grabbed;
    QM_TRY_ASSIGN(std::uint64_t seq,
                  send(picture.width, picture.height, Encoding::H264, std::move(records), payload));
    last_frame_ = Clock::now();
    pace.sent(seq, payload.size(), taken_at);
    if (newer) previous_ = frames[i]->picture;
  }
  return i;
}

Result<void> Pictures::refine(pace::Pace& pace, const FrameSender& send) {
  if (!previous_ || refine_.empty() || !pace.flying().empty() ||
      Clock::now() - last_frame_ <= kRefineDelay) {
    return {};
  }
  // The bytes the rate carries in 60 ms. At 4 million bits a second that is 30,000, so one strip
  // goes at quality 80; at 10 million it is 75,000, so up to three go at 90.
  auto budget = static_cast<std::uint64_t>(static_cast<double>(pace.rate()) * 0.125 * 0.06);
  std::size_t count = budget < kRefineThreshold ? 1 : 3;
  std::uint8_t quality = budget < kRefineThreshold ? 80 : 90;
  count = std::min(count, refine_.size());
  std::vector<capture::StripRange> taken(refine_.begin(), refine_.begin() + count);
  refine_.erase(refine_.begin(), refine_.begin() + count);
  // Encodes the picture the viewer already shows, not a newer one, so a refinement only sharpens
  // and never brings in a change that previous_ doesn't know of.
  QM_TRY(capture::encode(*previous_, taken, quality, encoded_));
  auto at = Clock::now();
  session_.sending_grab_ = previous_->grabbed;
  QM_TRY_ASSIGN(std::uint64_t seq, send(previous_->width, previous_->height, Encoding::Jpeg,
                                        encoded_.strips, encoded_.payload));
  // last_frame_ stays as it is, so the next strips follow once this frame is no longer in flight,
  // without another kRefineDelay.
  pace.sent(seq, encoded_.payload.size(), at);
  return {};
}

}  // namespace qm::session
