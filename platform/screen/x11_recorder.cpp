#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/wake_fd.hpp"

#include "platform/screen/pixels.hpp"
#include "platform/screen/recorder.hpp"
#include "platform/xcb_handle.hpp"

namespace qm::screen {
namespace {

struct Area {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

bool overlaps(const xcb_rectangle_t& r, const Area& a) {
  return r.x < a.x + a.width && a.x < r.x + r.width && r.y < a.y + a.height && a.y < r.y + r.height;
}

// The server must store pixels as 32-bit words with red, green and blue in the low three
// bytes (the usual depth-24 TrueColor), which is what the conversion expects.
Result<void> check_pixel_format(const xcb::Connection& x) {
  const xcb_setup_t* setup = xcb_get_setup(x.get());
  const xcb_screen_t* s = x.screen();
  bool found = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == s->root_depth) found = it.data->bits_per_pixel == 32;
  }
  for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != s->root_visual) continue;
      found = found && v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 &&
              v.data->blue_mask == 0xff;
    }
  }
  if (!found || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    return fail("the X screen's pixel format isn't supported");
  return {};
}

// A shared-memory segment attached to the X server. The segment is private to us (0600) and
// marked for removal as soon as the server holds it, so it cannot outlive the two of us.
class ShmSegment {
 public:
  static std::unique_ptr<ShmSegment> attach(xcb_connection_t* c, std::size_t size) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (!ext || !ext->present) return nullptr;
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    xcb_shm_seg_t seg = xcb_generate_id(c);
    xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, seg, id, 0));
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      std::free(error);
      shmdt(addr);
      return nullptr;
    }
    return std::make_unique<ShmSegment>(c, seg, addr);
  }
  ~ShmSegment() {
    if (xcb_connection_has_error(c_) == 0) {
      xcb_shm_detach(c_, seg_);
      xcb_flush(c_);
    }
    shmdt(addr_);
  }
  ShmSegment(xcb_connection_t* c, xcb_shm_seg_t seg, void* addr) : c_(c), seg_(seg), addr_(addr) {}
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  xcb_shm_seg_t seg() const { return seg_; }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(addr_); }

 private:
  xcb_connection_t* c_;
  xcb_shm_seg_t seg_;
  void* addr_;
};

class XRecorder final : public Recorder {
 public:
  XRecorder(xcb::Connection x, Area area, RecordOptions options, WakeFd wake)
      : x_(std::move(x)),
        area_(area),
        options_(std::move(options)),
        fps_(std::max(options_.fps, 1u)),
        wake_fd_(std::move(wake)) {}

  ~XRecorder() override {
    (void)stop();
    shm_.reset();
  }

  // Sets up the grab and the change watch on the opening thread; the delivery thread takes
  // the connection over once started.
  Result<void> prepare() {
    xcb_connection_t* c = x_.get();
    shm_ = ShmSegment::attach(c, std::size_t{area_.width} * area_.height * 4);
    if (options_.watch_damage) watch_damage(c);
    xcb_flush(c);
    if (!x_.alive()) return fail("the X server closed the connection");
    return {};
  }

  Result<void> start() override {
    if (thread_.joinable()) return {};
    stopping_ = false;
    wake_fd_.clear();
    thread_ = std::thread([this] { run(); });
    return {};
  }

  Result<void> stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_fd_.signal();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (Frame& f : queue_) options_.pool->recycle(std::move(f.pixels));
    queue_.clear();
    return {};
  }

  void set_fps(std::uint32_t fps) override {
    fps_.store(std::max(fps, 1u));
    wake_fd_.signal();  // a sleeping thread works out its wait again
  }

  Received wait(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || ended_; });
    Received out;
    if (!queue_.empty()) {
      out.kind = Received::Kind::Frame;
      out.frame = std::move(queue_.front());
      queue_.pop_front();
    } else if (ended_) {
      out.kind = Received::Kind::Ended;
    }
    return out;
  }

 private:
  void watch_damage(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!damage || !damage->present || !fixes || !fixes->present) return;
    auto fv =
        xcb::reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    auto dv =
        xcb::reply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!fv || !dv || fv->major_version < 2) return;
    region_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, region_, 0, nullptr);
    damage_ = xcb_generate_id(c);
    xcb_damage_create(c, damage_, x_.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    damage_event_ = damage->first_event + XCB_DAMAGE_NOTIFY;
  }

  // Whether damage reported since the last call touched our area; clears the damage and
  // notes the damaged rows in dirty_.
  bool damaged_here() {
    xcb_connection_t* c = x_.get();
    xcb_damage_subtract(c, damage_, XCB_NONE, region_);
    auto reply =
        xcb::reply(xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region_), nullptr));
    if (!reply) {
      dirty_.reset();
      return true;
    }
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
    int n = xcb_xfixes_fetch_region_rectangles_length(reply.get());
    bool here = false;
    for (int i = 0; i < n; ++i) {
      if (!overlaps(rects[i], area_)) continue;
      here = true;
      if (!dirty_) continue;
      const int top = std::max<int>(rects[i].y, area_.y) - area_.y;
      const int bottom =
          std::min<int>(rects[i].y + rects[i].height, area_.y + area_.height) - area_.y;
      add_rows(*dirty_, static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(bottom));
    }
    return here;
  }

  // Reads the server's events; true when a damage report came. `queued_only` takes only the
  // events already read off the socket (behind a reply), without reading it.
  bool poll_damage(bool queued_only = false) {
    bool damaged = false;
    auto next = [&] {
      return queued_only ? xcb_poll_for_queued_event(x_.get()) : xcb_poll_for_event(x_.get());
    };
    while (xcb_generic_event_t* event = next()) {
      if ((event->response_type & 0x7f) == damage_event_) damaged = true;
      std::free(event);
    }
    return damaged;
  }

  // The rows to convert into a buffer last brought up to date at grab `since`: everything
  // that changed after it, or nothing (all rows) when that is not known.
  std::optional<RowRanges> rows_since(std::optional<std::uint64_t> since) const {
    if (!since || history_.empty() || history_.front().first > *since + 1) return std::nullopt;
    std::optional<RowRanges> rows = RowRanges{};
    for (const auto& [grab, changed] : history_) {
      if (grab > *since) add_rows(rows, changed);
    }
    return rows;
  }

  // The server's pixels into the frame's format.
  void take_pixels(const std::uint8_t* bgrx, std::uint8_t* out, std::size_t pixels) const {
    if (options_.format == PixelFormat::Bgrx) {
      std::memcpy(out, bgrx, pixels * 4);
    } else {
      bgrx_to_rgba(bgrx, out, pixels);
    }
  }

  // Grabs the area into `out` (in the frame format); false when the server refused. With
  // shared memory only the rows in `rows` are fetched (all when nothing is known) and only
  // the rows that changed since `out` was last filled are copied.
  bool grab(Bytes& out, const std::optional<RowRanges>& rows) {
    xcb_connection_t* c = x_.get();
    const std::size_t width = area_.width;
    const std::size_t pixels = width * area_.height;
    ++grabs_;
    history_.emplace_back(grabs_, rows);
    while (history_.size() > kHistory) history_.pop_front();
    std::optional<std::uint64_t> filled;
    if (auto known = filled_.find(out.data()); known != filled_.end() && out.size() == pixels * 4)
      filled = known->second;
    out.resize(pixels * 4);
    if (filled_.size() > 2 * kHistory) filled_.clear();
    filled_[out.data()] = grabs_;
    if (shm_) {
      const RowRanges bands = rows ? *rows : RowRanges{{0, area_.height}};
      std::vector<xcb_shm_get_image_cookie_t> cookies;
      for (const auto& [top, bottom] : bands) {
        cookies.push_back(xcb_shm_get_image(
            c, x_.root(), area_.x, static_cast<std::int16_t>(area_.y + top), area_.width,
            static_cast<std::uint16_t>(bottom - top), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->seg(),
            static_cast<std::uint32_t>(top * width * 4)));
      }
      bool ok = true;
      for (std::size_t i = 0; i < cookies.size(); ++i) {
        auto reply = xcb::reply(xcb_shm_get_image_reply(c, cookies[i], nullptr));
        const std::size_t band = (bands[i].second - bands[i].first) * width * 4;
        if (!reply || reply->size < band) ok = false;
      }
      if (!ok) return false;
      const std::optional<RowRanges> convert = rows_since(filled);
      for (const auto& [top, bottom] : convert ? *convert : RowRanges{{0, area_.height}}) {
        take_pixels(shm_->data() + top * width * 4, out.data() + top * width * 4,
                    (bottom - top) * width);
      }
      return true;
    }
    auto reply = xcb::reply(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x_.root(), area_.x, area_.y,
                                          area_.width, area_.height, ~0u),
                            nullptr));
    if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < pixels * 4)
      return false;
    take_pixels(xcb_get_image_data(reply.get()), out.data(), pixels);
    return true;
  }

  std::optional<Bytes> free_buffer() {
    if (auto b = options_.pool->take()) return b;
    // The reader is behind: the newest picture matters more than the oldest waiting one. Its
    // changes pass to the frame the reader gets instead.
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    Frame dropped = std::move(queue_.front());
    queue_.pop_front();
    add_rows(queue_.empty() ? carried_ : queue_.front().changed, dropped.changed);
    return std::move(dropped.pixels);
  }

  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ready_.notify_all();
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Sleeps until the X server sends something, stop() is called or `timeout` passes (none:
  // no time limit). False when stopping.
  bool sleep(std::optional<std::chrono::nanoseconds> timeout) {
    // Without DAMAGE nothing is read from the connection, so it is not watched.
    const nfds_t watched = damage_ != 0 ? 2 : 1;
    int ms = -1;
    if (timeout) {
      // Rounded up: waking a little late beats spinning on a wait of 0.
      ms = static_cast<int>(std::max<std::int64_t>((timeout->count() + 999'999) / 1'000'000, 0));
    }
    pollfd fds[2] = {{wake_fd_.fd(), POLLIN, 0}, {xcb_get_file_descriptor(x_.get()), POLLIN, 0}};
    ::poll(fds, watched, ms);
    return !stopping();
  }

  // Changes come as damage events: the thread sleeps in poll() on the X connection and grabs
  // as soon as damage touches the area, but never sooner than one frame interval after the
  // last grab. Without DAMAGE it grabs every interval and compares.
  void run() {
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> last_grab;
    bool pending = true;  // the first frame goes out whatever happened
    bool first = true;
    Bytes last;         // the last delivered picture, when changes are found by comparing
    bool seen = false;  // a damage report not yet looked at
    // Before sleeping: the replies read since the last look may have brought events along,
    // which poll() on the socket would not see.
    auto sleep_unless_queued = [&](std::optional<std::chrono::nanoseconds> timeout) {
      if (damage_ != 0 && poll_damage(true)) {
        seen = true;
        return true;
      }
      return sleep(timeout);
    };
    for (;;) {
      // Cleared before the flag is read: a stop or a new rate signalled after this wakes the
      // next sleep.
      wake_fd_.clear();
      if (stopping()) return;
      const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps_.load());
      if (damage_ != 0) {
        seen = poll_damage() || seen;
        // Once a grab is due anyway, where the new damage lies doesn't matter.
        if (seen && !pending && damaged_here()) pending = true;
        seen = false;
        if (!x_.alive()) return end();
      }
      const auto now = clock::now();
      if (damage_ != 0 && !pending) {
        if (!sleep_unless_queued(std::nullopt)) return;
        continue;
      }
      if (last_grab && now < *last_grab + interval) {
        if (!sleep_unless_queued(*last_grab + interval - now)) return;
        continue;
      }
      std::optional<Bytes> buffer = free_buffer();
      if (!buffer) {
        // Every buffer is held by the reader; try again an interval later.
        last_grab = now;
        continue;
      }
      last_grab = now;
      GrabTimes grabbed{clock::now(), {}};
      // The grab shows everything drawn before it: damage reported up to here must not bring
      // the same picture again, and gives the rows to fetch. The server handles the requests
      // in order. Now and then the whole area is fetched, whatever the damage said.
      if (damage_ != 0) {
        if (grabs_ % kWholeEvery == 0) dirty_.reset();
        damaged_here();
      } else {
        dirty_.reset();
      }
      if (!grab(*buffer, dirty_)) {
        options_.pool->recycle(std::move(*buffer));
        return end();
      }
      grabbed.ended = clock::now();
      if (damage_ == 0) {
        if (!first && *buffer == last) {
          options_.pool->recycle(std::move(*buffer));
          continue;
        }
        last = *buffer;
      }
      pending = false;
      first = false;
      {
        std::lock_guard lock(mutex_);
        Frame frame{area_.width,       area_.height, std::move(*buffer),
                    std::move(dirty_), grabbed,      options_.format};
        add_rows(frame.changed, carried_);
        carried_ = RowRanges{};
        queue_.push_back(std::move(frame));
      }
      dirty_ = RowRanges{};
      ready_.notify_all();
    }
  }

  xcb::Connection x_;
  Area area_;
  RecordOptions options_;
  std::atomic<std::uint32_t> fps_;
  std::unique_ptr<ShmSegment> shm_;
  std::uint32_t damage_ = 0;
  std::uint32_t region_ = 0;
  std::uint8_t damage_event_ = 0;

  WakeFd wake_fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool stopping_ = false;
  bool ended_ = false;
  std::deque<Frame> queue_;
  std::optional<RowRanges> carried_ = RowRanges{};  // changes of frames dropped from the queue

  // Kept by the delivery thread alone.
  static constexpr std::size_t kHistory = 16;
  static constexpr std::uint64_t kWholeEvery = 120;
  std::optional<RowRanges> dirty_;  // damaged since the last grab; nothing: unknown
  std::uint64_t grabs_ = 0;
  std::deque<std::pair<std::uint64_t, std::optional<RowRanges>>> history_;  // rows per grab
  std::map<const std::uint8_t*, std::uint64_t> filled_;  // buffer -> the grab it holds
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Recorder>> open_recorder(const Monitor& monitor, RecordOptions options) {
  QM_ASSERT(options.pool != nullptr);
  if (options.format == PixelFormat::Rgb) return fail("screen frames have 4 bytes a pixel");
  QM_TRY_ASSIGN(xcb::Connection x, xcb::Connection::open());
  QM_TRY(check_pixel_format(x));
  const xcb_screen_t* s = x.screen();
  std::int64_t left = std::max<std::int64_t>(monitor.x, 0);
  std::int64_t top = std::max<std::int64_t>(monitor.y, 0);
  std::int64_t right =
      std::min<std::int64_t>(std::int64_t{monitor.x} + monitor.width, s->width_in_pixels);
  std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{monitor.y} + monitor.height, s->height_in_pixels);
  if (right <= left || bottom <= top) return fail("the display lies outside the X screen");
  Area area{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
            static_cast<std::uint16_t>(right - left), static_cast<std::uint16_t>(bottom - top)};
  QM_TRY_ASSIGN(WakeFd wake, WakeFd::open());
  auto recorder =
      std::make_unique<XRecorder>(std::move(x), area, std::move(options), std::move(wake));
  QM_TRY(recorder->prepare());
  return std::unique_ptr<Recorder>(std::move(recorder));
}

}  // namespace qm::screen
