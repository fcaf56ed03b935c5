#include "agent/session/pictures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace qm::session {

namespace {

constexpr std::uint32_t kActiveFps = 60;
constexpr std::uint32_t kIdleFps = 2;
constexpr std::uint8_t kActiveQuality = 85;
constexpr std::uint8_t kIdleQuality = 70;
constexpr double kRateDivisor = 1.8;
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

double snap_scale(double scale) {
  if (scale >= 1) return 1;
  if (scale >= 0.75) return 0.75;
  if (scale >= 0.5) return 0.5;
  return 0.375;
}

double wanted_scale(std::uint32_t rate, std::uint32_t width, std::uint32_t height) {
  double pixels = static_cast<double>(width) * static_cast<double>(height);
  if (pixels <= 0) return 1;
  return snap_scale(std::sqrt(static_cast<double>(rate) / kRateDivisor / pixels));
}

std::pair<std::uint32_t, std::uint32_t> video_size(std::uint32_t width, std::uint32_t height,
                                                   double scale) {
  auto side = [&](std::uint32_t n) {
    auto v = static_cast<std::uint32_t>(std::floor(static_cast<double>(n) * scale));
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

bool Pictures::pick_scale(std::uint32_t w, std::uint32_t h, double wanted,
                          std::uint32_t rate) const {
  if (w != encoder_w_ || h != encoder_h_) return true;
  if (encoder_scale_ > kShrinkTrigger * wanted) return true;
  if (Clock::now() - last_frame_ <= kRebuildQuiet) return false;
  if (encoder_scale_ > wanted) return true;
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
      return refine(pace, send);
    }
  }
  last_view_ = view;
  return done;
}

Result<void> Pictures::take_picture(const View& view, bool same_view, pace::Pace& pace,
                                    const FrameSender& send, std::uint8_t quality) {
  auto taken_at = Clock::now();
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
  if (want_video && (!encoder_ || pick_scale(w, h, wanted, rate))) {
    auto [ew, eh] = video_size(w, h, wanted);
    auto made = video::Encoder::create(ew, eh);
    if (made) {
      encoder_.emplace(std::move(*made));
      video_picture_.reset();
      encoder_w_ = w;
      encoder_h_ = h;
      encoder_scale_ = wanted;
    } else {
      print(made.error());
      encoder_failed_ = true;
      encoder_.reset();
    }
  }
  bool small = same_view && changed.size() <= 2 && encoder_ && encoder_scale_ < 1;
  std::uint64_t seq = 0;
  std::size_t payload_size = 0;
  if (!want_video || !encoder_ || encoder_failed_ || small) {
    if (small) {
      std::erase_if(refine_, [&](const capture::StripRange& s) { return contains(changed, s); });
    } else {
      encoder_.reset();
      video_picture_.reset();
      refine_.clear();
    }
    QM_TRY(capture::encode(*picture, changed, quality, encoded_));
    session_.sending_grab_ = picture->grabbed;
    QM_TRY_ASSIGN(seq, send(w, h, Encoding::Jpeg, encoded_.strips, encoded_.payload));
    payload_size = encoded_.payload.size();
  } else {
    encoder_->set_bitrate(static_cast<std::int32_t>(rate));
    // The encoder keeps the last picture it was given: only the strips that differ from it
    // are converted again.
    std::vector<video::Encoder::Rows> rows;
    const std::uint32_t step = capture::strip_height(h);
    for (const auto& s : capture::changes(*picture, video_picture_.get())) {
      const capture::PictureStrip& strip = *picture->strips[s.y / step];
      rows.push_back({s.y, s.height, strip.pixels(), strip.format()});
    }
    auto encoded = encoder_->encode_rows(w, h, rows);
    video_picture_ = encoded ? picture : nullptr;
    QM_TRY_ASSIGN(std::optional<Bytes> out, std::move(encoded));
    if (!out) return {};  // still pending: the next turn takes a picture again
    if (!same_view) refine_.clear();
    std::erase_if(refine_, [&](const capture::StripRange& s) { return contains(changed, s); });
    std::vector<Strip> records;
    for (const auto& s : changed) {
      refine_.push_back(s);
      records.push_back(Strip{s.y, s.height, 0});
    }
    session_.sending_grab_ = picture->grabbed;
    QM_TRY_ASSIGN(seq, send(w, h, Encoding::H264, std::move(records), *out));
    payload_size = out->size();
  }
  last_frame_ = Clock::now();
  pace.sent(seq, payload_size, taken_at);
  previous_ = std::move(picture);
  pending_ = false;
  return {};
}

Result<void> Pictures::refine(pace::Pace& pace, const FrameSender& send) {
  if (!previous_ || refine_.empty() || !pace.flying().empty() ||
      Clock::now() - last_frame_ <= kRefineDelay) {
    return {};
  }
  auto budget = static_cast<std::uint64_t>(static_cast<double>(pace.rate()) * 0.125 * 0.06);
  std::size_t count = budget < kRefineThreshold ? 1 : 3;
  std::uint8_t quality = budget < kRefineThreshold ? 80 : 90;
  count = std::min(count, refine_.size());
  std::vector<capture::StripRange> taken(refine_.begin(), refine_.begin() + count);
  refine_.erase(refine_.begin(), refine_.begin() + count);
  QM_TRY(capture::encode(*previous_, taken, quality, encoded_));
  auto at = Clock::now();
  session_.sending_grab_ = previous_->grabbed;
  QM_TRY_ASSIGN(std::uint64_t seq, send(previous_->width, previous_->height, Encoding::Jpeg,
                                        encoded_.strips, encoded_.payload));
  pace.sent(seq, encoded_.payload.size(), at);
  return {};
}

}  // namespace qm::session
