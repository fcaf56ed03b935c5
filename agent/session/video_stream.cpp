#include "agent/session/video_stream.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

#include "agent/pace/pace.hpp"

namespace qm::session {
namespace {

using Clock = std::chrono::steady_clock;

// Frames kept for members that have not sent them yet (133 ms at 60 frames a second): a
// member further behind, whose link or decoding cannot keep up, follows again from a key frame.
constexpr std::size_t kKept = 8;
// Key frames for members waiting to follow, at most this often: each costs every member.
constexpr auto kKeyEvery = std::chrono::seconds(1);

std::atomic<std::size_t> streams_open{0};
std::atomic<std::uint64_t> streams_made{0};

std::mutex registry_mutex;
std::map<VideoStream::Key, std::weak_ptr<VideoStream>>& registry() {
  static std::map<VideoStream::Key, std::weak_ptr<VideoStream>> streams;
  return streams;
}

}  // namespace

VideoStream::Member& VideoStream::Member::operator=(Member&& other) noexcept {
  if (this != &other) {
    if (stream_) stream_->leave(id_);
    stream_ = std::move(other.stream_);
    id_ = other.id_;
  }
  return *this;
}

VideoStream::Member::~Member() {
  if (stream_) stream_->leave(id_);
}

Result<VideoStream::Member::Take> VideoStream::Member::take(
    const std::shared_ptr<const capture::SharedPicture>& picture, std::uint32_t rate) {
  return stream_->take(id_, picture, rate);
}

void VideoStream::Member::sent(std::size_t count) {
  stream_->sent(id_, count);
}

const VideoStream::Key& VideoStream::Member::key() const {
  return stream_->key_;
}

VideoStream::VideoStream(const Key& key, video::Encoder encoder)
    : key_(key), serial_(streams_made.fetch_add(1) + 1), encoder_(std::move(encoder)) {
  streams_open.fetch_add(1);
}

VideoStream::~VideoStream() {
  streams_open.fetch_sub(1);
}

std::size_t VideoStream::open() {
  return streams_open.load();
}

std::uint32_t VideoStream::rate_class(std::uint32_t rate) {
  return static_cast<std::uint32_t>(std::bit_width(rate / pace::Pace::min_rate));
}

Result<VideoStream::Member> VideoStream::join(const Key& key) {
  std::shared_ptr<VideoStream> stream;
  {
    std::lock_guard lock(registry_mutex);
    auto& streams = registry();
    if (auto found = streams.find(key); found != streams.end()) stream = found->second.lock();
    if (!stream) {
      QM_TRY_ASSIGN(video::Encoder encoder,
                    video::Encoder::create(key.video_width, key.video_height));
      stream = std::make_shared<VideoStream>(key, std::move(encoder));
      std::erase_if(streams, [](const auto& entry) { return entry.second.expired(); });
      streams[key] = stream;
    }
  }
  std::lock_guard lock(stream->mutex_);
  const std::uint64_t id = stream->next_id_++;
  stream->places_[id] = Place{};
  return Member(std::move(stream), id);
}

Result<VideoStream::Member> VideoStream::own(const Key& key) {
  QM_TRY_ASSIGN(video::Encoder encoder, video::Encoder::create(key.video_width, key.video_height));
  auto stream = std::make_shared<VideoStream>(key, std::move(encoder));
  const std::uint64_t id = stream->next_id_++;
  stream->places_[id] = Place{};
  return Member(std::move(stream), id);
}

void VideoStream::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  places_.erase(id);
}

void VideoStream::sent(std::uint64_t id, std::size_t count) {
  std::lock_guard lock(mutex_);
  const auto found = places_.find(id);
  if (found == places_.end() || !found->second.next) return;
  found->second.next = std::min(*found->second.next + count, next_index_);
}

Result<VideoStream::Member::Take> VideoStream::take(
    std::uint64_t id, const std::shared_ptr<const capture::SharedPicture>& picture,
    std::uint32_t rate) {
  std::lock_guard lock(mutex_);
  const auto found = places_.find(id);
  if (found == places_.end() || !picture) return fail("not on this video stream");
  Place& me = found->second;
  me.rate = rate;
  Member::Take out;
  const std::uint64_t first_kept = next_index_ - kept_.size();
  if (me.next) {
    if (*me.next < first_kept) {
      // It missed a frame: it cannot decode what follows until the next key frame.
      me.next.reset();
      out.following = false;
      return out;
    }
    for (std::uint64_t i = *me.next; i < next_index_; ++i)
      out.frames.push_back(kept_[i - first_kept]);
    if (!out.frames.empty()) return out;
  }
  if (encoded_ && picture->order <= encoded_->order) {
    // Encoded already: sent, or not to be followed before the next key frame.
    out.following = me.next.has_value();
    return out;
  }
  const auto now = Clock::now();
  const bool key_due = !key_at_ || now - *key_at_ >= kKeyEvery;
  if (!me.next && !key_due) {
    out.following = false;
    return out;
  }
  const bool waiting =
      std::any_of(places_.begin(), places_.end(), [](const auto& p) { return !p.second.next; });
  const bool key = !key_at_ || (waiting && key_due);
  if (key) encoder_.force_key();
  // The cap of the slowest member that keeps up: nobody gets more than its rate allows.
  std::uint32_t cap = rate;
  for (const auto& [other, place] : places_) {
    if (place.next && *place.next >= first_kept) cap = std::min(cap, place.rate);
  }
  encoder_.set_bitrate(static_cast<std::int32_t>(std::min<std::uint32_t>(
      cap, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))));
  // The encoder keeps the last picture it was given: only the strips that differ from it are
  // converted again.
  std::vector<video::Encoder::Rows> rows;
  const std::uint32_t step = capture::strip_height(picture->height);
  for (const auto& s : capture::changes(*picture, encoded_.get())) {
    const capture::PictureStrip& strip = *picture->strips[s.y / step];
    rows.push_back({s.y, s.height, strip.pixels(), strip.format()});
  }
  auto sample = encoder_.encode_sample(picture->width, picture->height, rows);
  encoded_ = sample ? picture : nullptr;
  QM_TRY_ASSIGN(std::optional<Bytes> made, std::move(sample));
  if (!made) {
    // Nothing yet: the picture stays pending at the member, which comes back with it.
    out.following = me.next.has_value() || key;
    return out;
  }
  auto frame =
      std::make_shared<const Frame>(Frame{picture, std::move(*made), encoder_.block(), serial_});
  const std::uint64_t index = next_index_++;
  kept_.push_back(frame);
  while (kept_.size() > kKept) kept_.pop_front();
  if (key) {
    key_at_ = now;
    for (auto& [other, place] : places_) {
      if (!place.next) place.next = index;
    }
  }
  me.next = index;
  out.frames.push_back(std::move(frame));
  return out;
}

}  // namespace qm::session
