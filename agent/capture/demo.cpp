/*
 * Produces the demo's RGBA frames: a still desktop with a moving block or, when a switch period is
 * set, two scenes that alternate by the wall clock with a wipe between them. next() paces itself
 * by the clock from the settings, finds a buffer to reuse, and hands it to repaint_block() or
 * next_scene(). The desktop and scenes are painted once, in the constructor, and only copied from
 * after that. The spare buffer has its own mutex; the other state has no lock, so next() and
 * set_fps() must not overlap.
 */
#include "agent/capture/demo.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace qm::capture {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

Frame blank_frame(Rgb colour) {
  Frame f{demo_width, demo_height, Bytes(std::size_t{demo_width} * demo_height * 4)};
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    f.pixels[i] = colour.r;
    f.pixels[i + 1] = colour.g;
    f.pixels[i + 2] = colour.b;
    f.pixels[i + 3] = 255;
  }
  return f;
}

// Fills columns [x0, x1) of rows [y0, y1), cut at the frame's edges.
void fill(Frame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, Rgb c) {
  // Only the far edges need cutting: a start beyond them leaves the loops empty.
  x1 = std::min(x1, f.width);
  y1 = std::min(y1, f.height);
  for (std::uint32_t y = y0; y < y1; ++y) {
    std::uint8_t* row = f.pixels.data() + std::size_t{y} * f.width * 4;
    for (std::uint32_t x = x0; x < x1; ++x) {
      row[x * 4] = c.r;
      row[x * 4 + 1] = c.g;
      row[x * 4 + 2] = c.b;
      row[x * 4 + 3] = 255;
    }
  }
}

// A small generator whose fixed seed makes a scene come out the same on every run. The state must
// not be 0, since shifts and xors would keep it there.
struct XorShift {
  std::uint32_t x;
  std::uint32_t draw() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

std::uint8_t clamp_channel(float v) {
  // Clamped before the cast, because converting a float outside the target's range is undefined.
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

std::uint8_t with_noise(std::uint8_t v, std::uint32_t noise) {
  std::uint32_t sum = v + noise;
  return static_cast<std::uint8_t>(sum > 255 ? 255 : sum);
}

class DemoFeed final : public Source::Feed {
 public:
  DemoFeed(std::uint32_t fps, std::optional<std::uint32_t> display, DemoSettings settings)
      : clock_(std::move(settings.clock)),
        base_(paint_demo_base(display)),
        interval_(std::chrono::nanoseconds(1'000'000'000) / fps),
        due_(clock_->now()) {
    // Without a period the scenes stay empty and next() never reads them.
    if (settings.switch_ms) {
      period_ = *settings.switch_ms;
      scenes_[0] = draw_demo_scene(1);
      scenes_[1] = draw_demo_scene(2);
    }
  }

  Result<bool> next(std::chrono::nanoseconds timeout, std::optional<Frame>& current) override {
    auto now = clock_->now();
    auto remaining =
        due_ > now ? std::chrono::nanoseconds(due_ - now) : std::chrono::nanoseconds(0);
    // Sleeps for the shorter of the two spans. With 33 ms left and a timeout of 20 ms it sleeps 20
    // and returns false; due_ stays put, so the next call has only about 13 ms to go.
    clock_->sleep_for(std::min(timeout, remaining));
    if (timeout < remaining) return false;
    // Counted from the time after the sleep, so a late caller gets no burst of frames to catch up.
    due_ = clock_->now() + interval_;
    ++count_;
    if (!current) {
      std::lock_guard lock(spare_mutex_);
      // The exchange empties spare_, so the same buffer can't be handed out twice.
      current = std::exchange(spare_, std::nullopt);
    }
    if (period_ == 0) {
      repaint_block(current);
      return true;
    }
    painted_.clear();  // scenes are copied whole
    return next_scene(current);
  }

  void set_fps(std::uint32_t fps) override {
    // due_ is left alone, so the new rate counts from the frame after the one already scheduled.
    interval_ = std::chrono::nanoseconds(1'000'000'000) / std::max(fps, 1u);
  }

  // Kept for the next frame, which then needs no new buffer.
  void release(Frame frame) override {
    std::lock_guard lock(spare_mutex_);
    spare_ = std::move(frame);
  }

 private:
  static void copy_into(std::optional<Frame>& current, const Frame& from) {
    if (!current) current.emplace();
    current->width = from.width;
    current->height = from.height;
    current->pixels.assign(from.pixels.begin(), from.pixels.end());
    // A reused buffer may still carry the changed rows of an earlier frame; empty means they are
    // unknown.
    current->changed.reset();
  }

  // The moving block's left edge in this frame.
  std::uint32_t block_x() const {
    // Moves 12 columns a frame from 400 up to 2188, then starts over: frame 1 is at 412, frame 150
    // back at 400.
    return static_cast<std::uint32_t>((std::uint64_t{count_} * 12) % 1800) + 400;
  }

  // The desktop with this frame's block. A buffer this feed painted before only gets its old
  // block painted over with the desktop, not the whole desktop copied again.
  void repaint_block(std::optional<Frame>& current) {
    // Buffers are recognised by the address of their pixels, so the size is checked too before
    // just the old block is restored.
    auto known = current ? painted_.find(current->pixels.data()) : painted_.end();
    if (known != painted_.end() && current->width == base_.width &&
        current->height == base_.height && current->pixels.size() == base_.pixels.size()) {
      restore(*current, known->second);
      painted_.erase(known);
    } else {
      copy_into(current, base_);
    }
    Frame& f = *current;
    const std::uint32_t x = block_x();
    // restore() and the changed rows below repeat these bounds, so the block's size and place must
    // change in all three.
    if (f.height > 770 && x < f.width) fill(f, x, 770, x + 14, 800, {255, 203, 107});
    // From one frame to the next only the block's rows change.
    f.changed.reset();
    // The first frame has no predecessor to differ from. Later the block moves only sideways, so
    // rows 770 to 799 cover both its old and its new place.
    if (count_ > 1) {
      f.changed.emplace();
      if (f.height > 770) f.changed->emplace_back(770, std::min(800u, f.height));
    }
    // A few buffers circulate; anything beyond that is simply copied whole next time.
    if (painted_.size() > 8) painted_.clear();
    painted_[f.pixels.data()] = x;
  }

  // Puts the desktop back where a block at `x` was painted.
  void restore(Frame& f, std::uint32_t x) const {
    if (f.height <= 770 || x >= f.width) return;
    const std::uint32_t right = std::min(x + 14, f.width);
    for (std::uint32_t y = 770; y < std::min(800u, f.height); ++y) {
      const std::size_t at = (std::size_t{y} * f.width + x) * 4;
      std::memcpy(f.pixels.data() + at, base_.pixels.data() + at, std::size_t{right - x} * 4);
    }
  }

  // Returns false when the scene due is already shown whole. During a wipe shown_ stays at the old
  // scene, so later calls go on with the wipe until 350 ms into the period; then the new scene is
  // copied whole.
  Result<bool> next_scene(std::optional<Frame>& current) {
    unsigned __int128 t = clock_->unix_ms();
    unsigned __int128 q = t / period_;
    int bit = static_cast<int>(q % 2);
    auto f = static_cast<std::uint64_t>(t - q * period_);
    int before = parity_;
    parity_ = bit;
    // When the turn changes, the wipe starts from the other scene, even if the last wipe never
    // finished. On the first call shown_ is 2, so the scene appears without a wipe.
    if (bit != before && shown_ < 2) {
      shown_ = 1 - bit;
    } else if (bit == shown_) {
      return false;
    }
    if (f < 350 && shown_ < 2) {
      const Frame& old_scene = scenes_[shown_];
      const Frame& new_scene = scenes_[bit];
      copy_into(current, old_scene);
      std::uint64_t w = old_scene.width;
      // The first column of the new scene, whose left part slides in from the right. At 2880 wide
      // it is 2880 at 0 ms (nothing copied), 1234 at 200 ms and 8 at 349 ms.
      std::uint64_t s = w * (350 - f) / 350;
      std::uint32_t rows = std::min(old_scene.height, new_scene.height);
      std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(w - s, new_scene.width));
      for (std::uint32_t y = 0; y < rows; ++y) {
        std::memcpy(current->pixels.data() + (std::size_t{y} * w + s) * 4,
                    new_scene.pixels.data() + std::size_t{y} * new_scene.width * 4, count * 4);
      }
      return true;
    }
    shown_ = bit;
    copy_into(current, scenes_[bit]);
    return true;
  }

  // Must stay declared before due_, whose initialiser reads the clock.
  std::shared_ptr<DemoClock> clock_;
  Frame base_;
  Frame scenes_[2];
  unsigned __int128 period_ = 0;  // 0: no switching
  // Here and in parity_, 2 stands for no scene yet.
  int shown_ = 2;
  int parity_ = 2;
  std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point due_;
  std::uint32_t count_ = 0;
  std::map<const std::uint8_t*, std::uint32_t> painted_;  // buffer -> its block's left edge
  std::mutex spare_mutex_;
  std::optional<Frame> spare_;
};

}  // namespace

Frame paint_demo_base(std::optional<std::uint32_t> display) {
  Frame f = blank_frame(display == 2u ? Rgb{84, 58, 92} : Rgb{46, 74, 98});
  fill(f, 0, 0, demo_width, 48, {225, 230, 235});
  fill(f, 300, 180, 2580, 1560, {30, 32, 38});
  fill(f, 300, 180, 2580, 252, {52, 55, 64});
  static constexpr Rgb text[3] = {{130, 170, 255}, {195, 232, 141}, {180, 186, 200}};
  for (std::uint32_t i = 0; i < 26; ++i) {
    std::uint32_t top = 310 + 46 * i;
    fill(f, 400, top, 700 + (7919 * i) % 1300, top + 16, text[i % 3]);
  }
  return f;
}

Frame draw_demo_scene(int n) {
  const bool light = n == 1;
  Frame f = blank_frame(light ? Rgb{250, 250, 248} : Rgb{30, 32, 40});
  const Rgb ink = light ? Rgb{40, 44, 60} : Rgb{210, 214, 226};
  // Text and picture draw from this one sequence, so adding or dropping a draw changes everything
  // painted after it.
  XorShift rng{static_cast<std::uint32_t>(n) * 0x9E3779B9u};
  for (std::uint32_t i = 0; i < 52; ++i) {
    std::uint32_t top = 60 + 33 * i;
    std::uint32_t cells = rng.draw() % 90 + 59;
    // The end is included, so a line has 60 to 149 cells, the last starting at column 1984 at
    // most, left of the picture.
    for (std::uint32_t k = 0; k <= cells; ++k) {
      std::uint32_t left = 60 + 13 * k;
      if (rng.draw() % 6 == 0) continue;
      for (int stroke = 0; stroke < 5; ++stroke) {
        std::uint32_t x0 = left + rng.draw() % 9;
        std::uint32_t y0 = top + rng.draw() % 16;
        std::uint32_t w = rng.draw() % 5 + 3;
        std::uint32_t h = rng.draw() % 4 + 2;
        if (y0 > demo_height - 1 || x0 > demo_width - 1) continue;
        fill(f, x0, y0, x0 + w, y0 + h, ink);
      }
    }
  }
  const float scale = 53.0f * static_cast<float>(n);
  for (std::uint32_t y = 0; y < 700; ++y) {
    for (std::uint32_t x = 0; x < 760; ++x) {
      std::uint32_t noise = rng.draw() % 14;
      float fx = static_cast<float>(x);
      float fy = static_cast<float>(y);
      // The waves span 8 to 248 and the noise adds up to 13, so red and blue could pass 255
      // without the cap.
      std::uint8_t r = with_noise(
          clamp_channel(60 * std::sin(fx / 37) + 60 * std::cos(fy / 25.9f) + 128), noise);
      std::uint8_t g = clamp_channel(60 * std::sin(fx / 91) + 60 * std::cos(fy / 63.7f) + 128);
      std::uint8_t b = with_noise(
          clamp_channel(60 * std::sin(fx / scale) + 60 * std::cos(fy / (0.7f * scale)) + 128),
          noise);
      // Written without bounds checks: rows 120 to 819 and columns 2060 to 2819 must fit the
      // frame. Alpha keeps the 255 from blank_frame().
      std::uint8_t* p = f.pixels.data() + ((std::size_t{120} + y) * demo_width + 2060 + x) * 4;
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
  fill(f, 0, 0, 40, 40, light ? Rgb{255, 0, 0} : Rgb{0, 0, 255});
  return f;
}

std::unique_ptr<Source::Feed> make_demo_feed(std::uint32_t fps,
                                             std::optional<std::uint32_t> display,
                                             DemoSettings settings) {
  // The constructor divides by fps; set_fps() raises 0 to 1 itself.
  QM_ASSERT(fps != 0);
  return std::make_unique<DemoFeed>(fps, display, std::move(settings));
}

}  // namespace qm::capture
