/*
 * Tries screen capture, sound, pointer control and input on the running computer and writes the
 * outcome as lines of text. run takes the steps one after another; each gives a text or an error,
 * and `line` turns either into report text, so a failed step doesn't keep the later ones from
 * running. The steps work on the live desktop: they move the real pointer, and fixed waits make
 * the whole run take several seconds.
 */
#include "agent/check/check.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "agent/capture/changes.hpp"
#include "agent/capture/encode.hpp"
#include "agent/capture/screens.hpp"
#include "agent/check/report.hpp"
#include "agent/hear/hearing.hpp"
#include "agent/input/injector.hpp"
#include "platform/input/device.hpp"
#include "platform/permissions/control.hpp"
#include "platform/permissions/permissions.hpp"

namespace qm::check {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The longest single wait for a frame. The loops look at their deadline only between waits, so
// they can overrun it by about this much.
constexpr milliseconds kWaitStep{50};

nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<nanoseconds>(Clock::now() - start);
}

std::string bounds_text(const capture::Screen& s) {
  return "[" + std::to_string(s.x) + ", " + std::to_string(s.y) + ", " + std::to_string(s.width) +
         ", " + std::to_string(s.height) + "]";
}

// Source::picture counts having no frame yet as success with nothing in it; the steps here need a
// picture, so that becomes an error.
Result<capture::Picture> picture_or_fail(capture::Source& stream, std::uint32_t max_width) {
  QM_TRY_ASSIGN(std::optional<capture::Picture> picture, stream.picture(max_width));
  if (!picture) return fail("no picture arrived");
  return std::move(*picture);
}

Result<std::string> display_result(const capture::Screen& display) {
  // Taken before the stream is opened, so the time to the first update includes opening it, and so
  // do the two seconds of the loop.
  const Clock::time_point start = Clock::now();
  QM_TRY_ASSIGN(capture::Source stream, capture::Source::screen(60, display.id));
  unsigned updates = 0;
  std::optional<nanoseconds> first;
  while (Clock::now() - start < std::chrono::seconds(2)) {
    QM_TRY_ASSIGN(bool fresh, stream.update(kWaitStep));
    if (!fresh) continue;
    ++updates;
    if (!first) first = since(start);
  }

  // The same current frame is converted nine times, as picture doesn't consume it. No update runs
  // in between, so the timings are comparable.
  std::array<nanoseconds, 9> times{};
  std::optional<capture::Picture> last;
  for (nanoseconds& time : times) {
    const Clock::time_point taken = Clock::now();
    QM_TRY_ASSIGN(last, stream.picture(1920));
    time = since(taken);
  }
  if (!last) return fail("no picture arrived");
  // Sorted so that times[4], the middle of the nine, can be reported; one slow run, such as the
  // first with its new scratch buffer, doesn't shift it.
  std::sort(times.begin(), times.end());
  const std::size_t colours = distinct_colours(*last);

  // Split as the frame loop does: every strip of a picture with nothing before it.
  const Clock::time_point encoding = Clock::now();
  const std::vector<capture::StripRange> strips = capture::changes(*last, nullptr);
  QM_TRY_ASSIGN(capture::Encoded encoded, capture::encode(*last, strips, 85));
  // Covers splitting the picture into strips as well as compressing them.
  const nanoseconds encode_time = since(encoding);

  return std::to_string(updates) + " updates in 2s, first after " + optional_duration_text(first) +
         ", " + std::to_string(last->width) + "x" + std::to_string(last->height) + ", " +
         std::to_string(colours) + " distinct colours, scale " + duration_text(times[4]) +
         ", encode all " + duration_text(encode_time) + ", " +
         std::to_string(encoded.payload.size() / 1024) + " KB";
}

Result<std::string> sound_result() {
  // The stream's queue holds 50 packets and nothing empties it while we wait.
  QM_TRY_ASSIGN(hear::Hearing hearing, hear::Hearing::start());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Looked at before the packets, so a broken stream is reported as its error and not as a low
  // count.
  if (std::optional<Error> problem = hearing.problem()) return std::move(*problem);
  const std::vector<Bytes> packets = hearing.take();
  // Packets of 20 bytes or fewer are counted in the total but not as audible.
  const auto audible = std::count_if(packets.begin(), packets.end(),
                                     [](const Bytes& packet) { return packet.size() > 20; });
  return std::to_string(packets.size()) + " packets in 2s, " + std::to_string(audible) +
         " with something to hear";
}

Result<std::string> pointer_step() {
  QM_TRY_ASSIGN(std::unique_ptr<input::Device> device, input::open_device());
  QM_TRY_ASSIGN(input::Point at, device->location());
  const input::Point target = pointer_target(at);
  QM_TRY(device->move_to(target.x, target.y));
  // Gives the move time to take effect before the position is read back.
  std::this_thread::sleep_for(milliseconds(60));
  // Kept as a Result instead of returning at once on an error, so that the pointer is moved back
  // first. The error is passed on after that.
  Result<input::Point> actual = device->location();
  QM_TRY(device->move_to(at.x, at.y));
  if (!actual) return std::move(actual).error();
  return pointer_result(target, *actual);
}

Result<std::string> bottom_edge_step() {
  QM_TRY_ASSIGN(std::vector<capture::Screen> displays, capture::displays());
  input::Bounds bounds;
  if (!displays.empty()) {
    // displays() puts the primary display first, and the stream below is opened without an id,
    // which picks the primary too. The pointer's bounds and the captured picture therefore belong
    // to the same display.
    const capture::Screen& first = displays.front();
    bounds = {first.x, first.y, static_cast<std::int32_t>(first.width),
              static_cast<std::int32_t>(first.height)};
  }
  QM_TRY_ASSIGN(std::unique_ptr<input::Device> device, input::open_device());
  QM_TRY_ASSIGN(input::Point at, device->location());

  // Whatever happens below, the pointer goes back where it was.
  struct PutBack {
    input::Device& device;
    input::Point at;
    // Declared after `device`, so it is destroyed first, while the device can still move the
    // pointer. It also runs when one of the steps below returns early.
    ~PutBack() { (void)device.move_to(at.x, at.y); }
  } put_back{*device, at};

  QM_TRY_ASSIGN(capture::Source stream, capture::Source::screen(30, std::nullopt));
  const Clock::time_point start = Clock::now();
  // Keeps taking frames for the full time, whether or not a new one came, so that `before` shows
  // the screen as it is just ahead of the pointer's move.
  while (Clock::now() - start < milliseconds(700)) {
    QM_TRY(stream.update(kWaitStep));
  }
  QM_TRY_ASSIGN(capture::Picture before, picture_or_fail(stream, 960));

  {
    QM_TRY_ASSIGN(input::Injector injector, input::Injector::create());
    // Twelve moves down the middle of the display, from 0.90 to 1.01 of its height, in about 0.2
    // seconds; the last one aims just past the bottom edge. Counting in whole hundredths avoids
    // adding up rounding errors.
    for (int step = 90; step <= 101; ++step) {
      QM_TRY(injector.inject(
          InputEvent{InputEvent::MouseMove{.x = 0.5, .y = static_cast<double>(step) / 100.0}},
          bounds));
      std::this_thread::sleep_for(milliseconds(16));
    }
  }
  // Taken with the same width limit of 960 as `before`, so the two pictures have the same size
  // unless the display's own size changed. The injector is already gone by now.
  QM_TRY_ASSIGN(capture::Picture after, wait_for_picture(stream));
  QM_TRY_ASSIGN(unsigned percent, bottom_edge_change(before, after));
  return std::to_string(percent) + "% of it changed";
}

std::string line(const Result<std::string>& result) {
  return result ? *result : failed(result.error());
}

}  // namespace

// Doesn't stop at the first new frame: it follows the stream for 900 ms, so the picture shows the
// later state of anything that moves in response. A stream error ends it at once.
Result<capture::Picture> wait_for_picture(capture::Source& stream) {
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < milliseconds(900)) {
    QM_TRY(stream.update(kWaitStep));
  }
  return picture_or_fail(stream, 960);
}

std::string run() {
  std::string report;
  auto add = [&report](const std::string& text) { report += text + "\n"; };
  add(std::string("screen permission: ") + (permissions::screen() ? "true" : "false"));
  add(std::string("control permission: ") + (permissions::control() ? "true" : "false"));

  // The listing is timed twice because displays() keeps the names it has looked up: the first call
  // may have to fetch them, the second finds those of known displays in memory. The second result
  // is not used, only its duration.
  Clock::time_point start = Clock::now();
  Result<std::vector<capture::Screen>> listed = capture::displays();
  const nanoseconds first = since(start);
  start = Clock::now();
  (void)capture::displays();
  const nanoseconds second = since(start);
  if (!listed) {
    add("displays " + failed(listed.error()));
  } else {
    add("listing displays took " + duration_text(first) + ", then " + duration_text(second));
    // A display that fails gets its error on its own line and the loop goes on with the next. Each
    // one that opens adds at least the rest of its two-second window to the run.
    for (const capture::Screen& display : *listed)
      add(display.name + " " + bounds_text(display) + ": " + line(display_result(display)));
  }
  add("sound: " + line(sound_result()));
  add("pointer: " + line(pointer_step()));
  add("bottom edge: " + line(bottom_edge_step()));
  return report;
}

}  // namespace qm::check
