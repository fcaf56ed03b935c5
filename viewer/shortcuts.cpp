#include "viewer/shortcuts.hpp"

#include <atomic>
#include <mutex>
#include <string>

namespace qm::viewer {

namespace {

// Shared by the window's logic and the diverter, which the window layer may call from its
// event handling; the queue has its own lock, the flags and the count are atomic.
struct Tap {
  std::atomic<bool> started{false};
  std::atomic<bool> capture{false};
  std::atomic<int> queued{0};
  std::mutex mutex;  // guards queue and window
  std::vector<Shortcut> queue;
  window::Handle window;
};

Tap& tap() {
  static Tap state;
  return state;
}

// Key positions (USB HID usages) of the table's keys.
constexpr std::int32_t kTab = 43, kSpace = 44, kBacktick = 53, kRight = 79, kLeft = 80, kDown = 81,
                       kUp = 82;

}  // namespace

std::optional<std::string_view> shortcut_combo(const window::KeyEvent& key) {
  const std::uint16_t held = key.modifiers & (window::kCtrl | window::kAlt | window::kSuper);
  const bool super_only = held == window::kSuper, ctrl_only = held == window::kCtrl;
  switch (key.physical) {
    case kTab:
      if (super_only) return "Tab";
      break;
    case kSpace:
      if (super_only || ctrl_only) return "Space";
      break;
    case kBacktick:
      if (super_only) return "`";
      break;
    case kLeft:
      if (ctrl_only) return "Left";
      break;
    case kRight:
      if (ctrl_only) return "Right";
      break;
    case kDown:
      if (ctrl_only) return "Down";
      break;
    case kUp:
      if (ctrl_only) return "Up";
      break;
    default:
      break;
  }
  return std::nullopt;
}

void start_key_tap(const window::Handle& window) {
  Tap& t = tap();
  if (t.started.exchange(true)) return;
  {
    std::lock_guard lock(t.mutex);
    t.window = window;
  }
  window.set_key_filter(shortcut_tap_callback);
}

void stop_key_tap() {
  Tap& t = tap();
  window::Handle window;
  {
    std::lock_guard lock(t.mutex);
    window = std::exchange(t.window, {});
    t.queue.clear();
  }
  window.set_key_filter(nullptr);
  window.send(window::Command::keyboard_grab(false));
  t.queued = 0;
  t.capture = false;
  t.started = false;
}

bool shortcut_tap_callback(const window::KeyEvent& key) {
  Tap& t = tap();
  if (!t.capture) return false;
  const auto name = shortcut_combo(key);
  if (!name) return false;
  // A full queue lets the combination through rather than lose it.
  if (t.queued.load() >= kMaxQueuedShortcuts) return false;
  if (key.pressed) {
    ++t.queued;
    window::Handle window;
    {
      std::lock_guard lock(t.mutex);
      t.queue.push_back({std::string(*name), modifiers_of(key.modifiers)});
      window = t.window;
    }
    window.request_repaint();
  }
  return true;
}

void set_capture(bool on) {
  tap().capture = on;
}

void set_capture(bool on, const window::Frame& frame) {
  set_capture(on);
  sync_keyboard_grab(frame.input, frame.handle);
}

bool capture() {
  return tap().capture;
}

void sync_keyboard_grab(const window::Input& input, const window::Handle& window) {
  Tap& t = tap();
  if (!t.started) return;
  const bool wanted = t.capture && input.focused;
  if (wanted != input.keyboard_grabbed) window.send(window::Command::keyboard_grab(wanted));
}

std::vector<Shortcut> take_shortcuts() {
  Tap& t = tap();
  // Reset before taking: a shortcut queued in between counts against the next frame.
  t.queued = 0;
  std::lock_guard lock(t.mutex);
  return std::exchange(t.queue, {});
}

}  // namespace qm::viewer
