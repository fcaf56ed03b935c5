#include "agent/capture/display_feed.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "platform/memory/allocator.hpp"
#include "platform/screen/pixels.hpp"

namespace qm::capture {
namespace {

using Clock = std::chrono::steady_clock;

// The feed starts at the fastest rate a watcher may want, then follows the fastest watcher;
// each watcher takes frames at its own rate.
constexpr std::uint32_t kFeedFps = 60;
constexpr auto kPumpWait = std::chrono::milliseconds(20);
// An output size nobody asked for in this long is forgotten with its buffers.
// A size no session has asked for in this long is dropped: long enough for a viewer whose
// width follows its rate to come back to it, short enough that a burst of viewers at odd
// widths leaves nothing behind.
constexpr auto kSizeKept = std::chrono::seconds(2);
// Frames whose changed rows are kept; a size that fell further behind compares everything.
constexpr std::size_t kHistory = 32;

std::atomic<std::size_t> feeds_running{0};
std::atomic<std::uint64_t> pictures_made{0};

// Demo or screen, the display, the demo's scene switching, the X display.
using Key =
    std::tuple<bool, std::optional<std::uint32_t>, std::optional<unsigned __int128>, std::string>;

std::mutex registry_mutex;
std::map<Key, std::weak_ptr<DisplayFeed>>& registry() {
  static std::map<Key, std::weak_ptr<DisplayFeed>> feeds;
  return feeds;
}

}  // namespace

// Whether any of `rows` meets [top, end).
bool touches(const screen::RowRanges& rows, std::uint32_t top, std::uint32_t end) {
  for (const auto& [first, last] : rows) {
    if (first < end && top < last) return true;
  }
  return false;
}

// One output size of a feed: its last picture, and for a scaled size the scaled frame it was
// made from, so that the next frame is scaled, converted and compared only where it may
// differ.
class DisplayFeed::Size {
 public:
  Size(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

  Result<std::shared_ptr<const SharedPicture>> render(const std::shared_ptr<const Frame>& frame,
                                                      std::uint64_t version,
                                                      const History& history) {
    std::lock_guard lock(mutex_);
    if (picture_ && version_ == version) return picture_;
    // The source rows that changed since this size's last picture; nothing: unknown.
    std::optional<screen::RowRanges> changed;
    if (picture_ && !history.empty() && history.front().first <= version_ + 1) {
      changed = screen::RowRanges{};
      for (const auto& [v, rows] : history) {
        if (v > version_ && v <= version) screen::add_rows(changed, rows);
      }
    }
    const std::size_t row = std::size_t{width_} * 4;
    const bool full = frame->width == width_ && frame->height == height_;
    const std::uint8_t* now = frame->pixels.data();
    // The output rows that may differ.
    std::optional<screen::RowRanges> rows = changed;
    if (!full) {
      const bool whole = !changed || scaled_.size() != row * height_;
      scaled_.resize(row * height_);
      if (whole) {
        QM_TRY(screen::scale_rgba(frame->pixels.data(), frame->width, frame->height, scaled_.data(),
                                  width_, height_));
      } else {
        rows = screen::RowRanges{};
        for (const auto& [first, end] : *changed) {
          // The filter reaches a row beyond the mapped ones on each side; two for safety.
          const std::uint64_t top = std::uint64_t{first} * height_ / frame->height;
          const std::uint64_t bottom =
              (std::uint64_t{end} * height_ + frame->height - 1) / frame->height;
          const auto from = static_cast<std::uint32_t>(top > 2 ? top - 2 : 0);
          const auto to = static_cast<std::uint32_t>(std::min<std::uint64_t>(bottom + 2, height_));
          screen::add_rows(*rows, from, to);
        }
        for (const auto& [first, end] : *rows) {
          QM_TRY(screen::scale_rgba_rows(frame->pixels.data(), frame->width, frame->height,
                                         scaled_.data(), width_, height_, first, end - first));
        }
      }
      now = scaled_.data();
    }
    auto out = std::make_shared<SharedPicture>();
    out->width = width_;
    out->height = height_;
    out->grabbed = frame->grabbed;
    out->order = pictures_made.fetch_add(1) + 1;
    const std::uint32_t step = height_ == 0 ? 1 : strip_height(height_);
    for (std::uint32_t y = 0, i = 0; y < height_; y += step, ++i) {
      const std::uint32_t count = std::min(step, height_ - y);
      const PictureStrip* old = picture_ ? picture_->strips[i].get() : nullptr;
      if (old && rows && !touches(*rows, y, y + count)) {
        out->strips.push_back(picture_->strips[i]);
        continue;
      }
      // The strip keeps the frame's own 4-byte pixels; only the changed strips are copied.
      const std::uint8_t* rows_now = now + y * row;
      const std::size_t bytes = row * count;
      if (old && old->format() == frame->format &&
          std::memcmp(old->pixels().data(), rows_now, bytes) == 0) {
        out->strips.push_back(picture_->strips[i]);  // repainted the same
        continue;
      }
      out->strips.push_back(std::make_shared<const PictureStrip>(
          width_, count, Bytes(rows_now, rows_now + bytes), frame->format));
    }
    picture_ = std::move(out);
    version_ = version;
    return picture_;
  }

  Clock::time_point used_at = Clock::now();  // under the feed's lock

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::mutex mutex_;
  std::uint64_t version_ = 0;
  std::shared_ptr<const SharedPicture> picture_;
  Bytes scaled_;  // a scaled size: the frame of picture_, scaled
};

Result<std::shared_ptr<DisplayFeed>> DisplayFeed::join(bool demo,
                                                       std::optional<std::uint32_t> display) {
  std::optional<unsigned __int128> switch_ms;
  if (demo) {
    if (const char* text = std::getenv("QUILLMERE_DEMO_SWITCH"))
      switch_ms = parse_demo_switch(text);
  }
  const char* x_display = std::getenv("DISPLAY");
  const Key key{demo, display, switch_ms, x_display ? x_display : ""};
  std::lock_guard lock(registry_mutex);
  auto& feeds = registry();
  if (auto found = feeds.find(key); found != feeds.end()) {
    if (auto feed = found->second.lock()) {
      std::lock_guard feed_lock(feed->mutex_);
      if (!feed->error_) return feed;
    }
  }
  std::optional<Source> source;
  if (demo) {
    source.emplace(Source::demo(kFeedFps, display));
  } else {
    // The server's own pixels: strips go to the encoders as the grab gave them.
    QM_TRY_ASSIGN(Source opened,
                  Source::screen(kFeedFps, display, std::nullopt, screen::PixelFormat::Bgrx));
    source.emplace(std::move(opened));
  }
  auto feed = std::make_shared<DisplayFeed>(Token{}, std::move(*source));
  std::erase_if(feeds, [](const auto& entry) { return entry.second.expired(); });
  feeds[key] = feed;
  return feed;
}

DisplayFeed::DisplayFeed(Token, Source source) : source_(std::move(source)) {
  feeds_running.fetch_add(1);
  thread_ = std::thread([this] { pump(); });
}

DisplayFeed::~DisplayFeed() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  // Every frame goes back to the source before it stops.
  latest_.reset();
  sizes_.clear();
  feeds_running.fetch_sub(1);
}

std::size_t DisplayFeed::running() {
  return feeds_running.load();
}

bool DisplayFeed::capturing() {
  std::lock_guard lock(mutex_);
  return pumping_;
}

void DisplayFeed::pump() {
  // A frame shared by the feed's sizes; it goes back to the source's pool when the last of
  // them lets go of it.
  struct Held {
    Held(Source& source, Frame frame) : source(source), frame(std::move(frame)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { source.recycle(std::move(frame)); }
    Source& source;
    Frame frame;
  };
  std::uint32_t fps = kFeedFps;
  for (;;) {
    std::uint32_t wanted = kFeedFps;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      if (!rates_.empty()) wanted = *rates_.rbegin();
    }
    if (wanted != fps) source_.set_fps(fps = wanted);
    auto updated = source_.update(kPumpWait);
    if (!updated) {
      std::lock_guard lock(mutex_);
      error_ = std::move(updated).error();
      break;
    }
    if (!*updated) continue;
    std::optional<Frame> frame = source_.take_current();
    if (!frame) continue;
    std::optional<screen::RowRanges> changed = frame->changed;
    auto held = std::make_shared<Held>(source_, std::move(*frame));
    std::shared_ptr<const Frame> shared(held, &held->frame);
    {
      std::lock_guard lock(mutex_);
      latest_ = std::move(shared);
      ++version_;
      history_.emplace_back(version_, std::move(changed));
      while (history_.size() > kHistory) history_.pop_front();
    }
    changed_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    pumping_ = false;
  }
  changed_.notify_all();
}

Result<std::uint64_t> DisplayFeed::wait(std::uint64_t seen, Clock::time_point until) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return version_ > seen || error_ || !pumping_; });
  if (error_) return *error_;
  return version_;
}

Result<std::optional<std::pair<std::shared_ptr<const SharedPicture>, std::uint64_t>>>
DisplayFeed::picture(std::uint32_t max_width) {
  using Out = std::optional<std::pair<std::shared_ptr<const SharedPicture>, std::uint64_t>>;
  std::shared_ptr<const Frame> frame;
  std::uint64_t version = 0;
  std::shared_ptr<Size> size;
  History history;
  std::vector<std::shared_ptr<Size>> dropped;  // freed outside the lock
  {
    std::lock_guard lock(mutex_);
    if (error_) return *error_;
    if (!latest_) return Out();
    frame = latest_;
    version = version_;
    const auto wanted = scaled_size(frame->width, frame->height, max_width);
    const auto now = Clock::now();
    std::erase_if(sizes_, [&](const auto& entry) {
      const bool stale = entry.first != wanted && now - entry.second->used_at > kSizeKept;
      if (stale) dropped.push_back(entry.second);
      return stale;
    });
    auto& slot = sizes_[wanted];
    if (!slot) slot = std::make_shared<Size>(wanted.first, wanted.second);
    slot->used_at = now;
    size = slot;
    history = history_;
  }
  if (!dropped.empty()) {
    dropped.clear();
    // A dropped size held whole scaled frames and their strips: hand the pages back.
    memory::give_back();
  }
  // Outside the feed's lock: sessions at other sizes render theirs meanwhile.
  QM_TRY_ASSIGN(auto picture, size->render(frame, version, history));
  return Out(std::pair(std::move(picture), version));
}

void DisplayFeed::add_fps(std::uint32_t fps) {
  std::lock_guard lock(mutex_);
  rates_.insert(fps);
}

void DisplayFeed::remove_fps(std::uint32_t fps) {
  std::lock_guard lock(mutex_);
  if (auto found = rates_.find(fps); found != rates_.end()) rates_.erase(found);
}

Watcher::Watcher(std::shared_ptr<DisplayFeed> feed, std::uint32_t fps) : feed_(std::move(feed)) {
  set_fps(fps);
}

Watcher::~Watcher() {
  feed_->remove_fps(fps_);
}

void Watcher::set_fps(std::uint32_t fps) {
  fps = std::max(fps, 1u);
  if (fps_ != 0) feed_->remove_fps(fps_);
  feed_->add_fps(fps);
  fps_ = fps;
  interval_ = std::chrono::nanoseconds(1'000'000'000 / fps);
}

Result<bool> Watcher::update(std::chrono::nanoseconds timeout) {
  const auto until = Clock::now() + timeout;
  QM_TRY_ASSIGN(const std::uint64_t newest, feed_->wait(seen_, until));
  if (newest <= seen_) return false;
  if (reported_at_) {
    const auto due = *reported_at_ + interval_;
    if (due > until) {
      std::this_thread::sleep_until(until);
      return false;
    }
    std::this_thread::sleep_until(due);
  }
  reported_at_ = Clock::now();
  seen_ = newest;
  return true;
}

Result<std::shared_ptr<const SharedPicture>> Watcher::picture(std::uint32_t max_width) {
  QM_TRY_ASSIGN(auto got, feed_->picture(max_width));
  if (!got) return std::shared_ptr<const SharedPicture>();
  seen_ = std::max(seen_, got->second);
  return std::move(got->first);
}

}  // namespace qm::capture
