/*
 * Supplies the frames of one display and turns the current one into an RGB picture. A Source owns
 * a feed and at most one current frame: update lets the feed replace that frame, and picture reads
 * it without using it up. For a real screen the feed wraps a recorder, and the pixel buffers of
 * replaced or rejected frames go back to the pool the recorder was opened with.
 */
#include "agent/capture/source.hpp"

#include <cstdlib>
#include <limits>

#include "agent/capture/demo.hpp"
#include "platform/screen/monitors.hpp"
#include "platform/screen/pixels.hpp"
#include "platform/screen/recorder.hpp"

namespace qm::capture {
namespace {

constexpr std::size_t pool_buffers = 3;

class ScreenFeed final : public Source::Feed {
 public:
  ScreenFeed(std::shared_ptr<screen::FramePool> pool, std::unique_ptr<screen::Recorder> recorder)
      : pool_(std::move(pool)), recorder_(std::move(recorder)) {}

  // Runs while recorder_ and pool_ both still exist. The result is dropped because a destructor
  // can't report it.
  ~ScreenFeed() override { (void)recorder_->stop(); }

  // `current` changes only when a good frame came; after a timeout, an ended stream or a bad size
  // the earlier frame is still there.
  Result<bool> next(std::chrono::nanoseconds timeout, std::optional<Frame>& current) override {
    screen::Received got = recorder_->wait(timeout);
    switch (got.kind) {
      case screen::Received::Kind::Ended:
        return fail("screen stream ended");
      case screen::Received::Kind::TimedOut:
        return false;
      case screen::Received::Kind::Frame:
        break;
    }
    Frame& frame = got.frame;
    // picture reads the pixels through a raw pointer, so the buffer must hold the whole frame:
    // 1920 × 1080 needs 7680 × 1080 = 8,294,400 bytes. The division below keeps the product from
    // wrapping, and the height test keeps it from dividing by zero.
    std::uint64_t row = std::uint64_t{frame.width} * 4;
    if ((frame.height != 0 && row > std::numeric_limits<std::uint64_t>::max() / frame.height) ||
        row * frame.height > frame.pixels.size()) {
      pool_->recycle(std::move(frame.pixels));
      return fail("bad frame size");
    }
    // Must come before the assignment, which would otherwise drop the old buffer instead of
    // returning it to the pool.
    if (current) pool_->recycle(std::move(current->pixels));
    current = std::move(frame);
    return true;
  }

  void release(Frame frame) override { pool_->recycle(std::move(frame.pixels)); }
  void set_fps(std::uint32_t fps) override { recorder_->set_fps(fps); }

 private:
  std::shared_ptr<screen::FramePool> pool_;
  std::unique_ptr<screen::Recorder> recorder_;
};

// The result points into `monitors` and is good only as long as that vector. An id that matches no
// monitor is not an error: the primary one is taken, then the first. Null means the list is empty.
const screen::Monitor* choose(const std::vector<screen::Monitor>& monitors,
                              std::optional<std::uint32_t> display) {
  if (monitors.empty()) return nullptr;
  if (display) {
    for (const auto& m : monitors)
      if (m.id == *display) return &m;
  }
  for (const auto& m : monitors)
    if (m.primary) return &m;
  return &monitors.front();
}

}  // namespace

Result<Source> Source::screen(std::uint32_t fps, std::optional<std::uint32_t> display,
                              std::optional<Frame> reuse, screen::PixelFormat format) {
  QM_TRY_ASSIGN(auto monitors, screen::list_monitors().context("listing displays"));
  const screen::Monitor* monitor = choose(monitors, display);
  if (!monitor) return fail("no display found");
  auto pool = std::make_shared<screen::FramePool>(pool_buffers);
  QM_TRY_ASSIGN(
      auto recorder,
      screen::open_recorder(*monitor, {fps, pool, true, format}).context("opening screen stream"));
  // Started before the Source is built, so a display that can't be recorded fails here and not at
  // the first update.
  QM_TRY(recorder->start().context("starting screen stream"));
  return Source(std::make_unique<ScreenFeed>(std::move(pool), std::move(recorder)),
                std::move(reuse));
}

Source Source::demo(std::uint32_t fps, std::optional<std::uint32_t> display) {
  DemoSettings settings;
  if (const char* text = std::getenv("QUILLMERE_DEMO_SWITCH"))
    settings.switch_ms = parse_demo_switch(text);
  return demo(fps, display, std::move(settings));
}

Source Source::demo(std::uint32_t fps, std::optional<std::uint32_t> display,
                    DemoSettings settings) {
  return Source(make_demo_feed(fps, display, std::move(settings)), std::nullopt);
}

Source& Source::operator=(Source&& other) noexcept {
  if (this != &other) {
    // The old frame goes back through the old feed, so this has to happen before feed_ is
    // replaced.
    if (feed_ && current_) feed_->release(std::move(*current_));
    feed_ = std::move(other.feed_);
    current_ = std::move(other.current_);
    scaled_ = std::move(other.scaled_);
  }
  return *this;
}

Source::~Source() {
  feed_.reset();  // stops the recorder first; then the current frame goes
}

Result<bool> Source::update(std::chrono::nanoseconds timeout) {
  // A source that was moved from has no feed and must not be updated.
  QM_ASSERT(feed_ != nullptr);
  return feed_->next(timeout, current_);
}

std::optional<Frame> Source::take_current() {
  std::optional<Frame> out = std::move(current_);
  // Moving out of an optional leaves it holding an emptied frame; without the reset, current()
  // would still return a pointer to it.
  current_.reset();
  return out;
}

// Sizes are rounded down to even numbers, but not below 2, and only when scaling: 1366 × 768 for a
// limit of 961 gives width 960, height 768 × 960 / 1366 = 539, then 538. The product is taken in
// 64 bits so it can't overflow. A width of 0 returns at the first test and never reaches the
// division.
std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_width) {
  if (max_width >= width) return {width, height};
  std::uint32_t nw = std::max<std::uint32_t>(max_width & ~1u, 2);
  auto nh = static_cast<std::uint32_t>(std::uint64_t{height} * nw / width);
  nh = std::max<std::uint32_t>(nh & ~1u, 2);
  return {nw, nh};
}

Result<std::optional<Picture>> Source::picture(std::uint32_t max_width) {
  if (!current_) return std::optional<Picture>();
  const Frame& f = *current_;
  auto [w, h] = scaled_size(f.width, f.height, max_width);
  // Points at the four-byte pixels to convert: the frame itself, or the scratch buffer once it has
  // been scaled.
  const std::uint8_t* four = f.pixels.data();
  if (w != f.width || h != f.height) {
    scaled_.resize(std::size_t{w} * h * 4);
    QM_TRY(screen::scale_rgba(f.pixels.data(), f.width, f.height, scaled_.data(), w, h));
    four = scaled_.data();
  }
  Picture out{w, h, Bytes(std::size_t{w} * h * 3)};
  if (w != 0 && h != 0) {
    // Scaling comes first and the frame's own format still decides the conversion afterwards.
    // Anything other than Bgrx is read as RGBA.
    if (f.format == screen::PixelFormat::Bgrx) {
      screen::bgrx_to_rgb(four, out.pixels.data(), w, h);
    } else {
      screen::rgba_to_rgb(four, out.pixels.data(), w, h);
    }
  }
  return std::optional<Picture>(std::move(out));
}

}  // namespace qm::capture
