/*
 * Turns a viewer's input events into calls on the input device. inject picks a handler by the
 * event's type, and the handler bounds or filters the numbers, names and text it was given before
 * the device sees them. The button and key handlers also record what is down, and the destructor
 * uses that record to release it. Scrolling keeps its own state, the part of a pixel left over
 * from one event to the next.
 */
#include "agent/input/injector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace qm::input {
namespace {

// With the limit below, one event scrolls at most 200 * 20 = 4000 pixels along an axis.
constexpr double kPixelsPerScrollUnit = 20;
constexpr double kMaxScrollUnits = 200;
// Counted after control characters are dropped; text beyond it is cut off without an error.
constexpr std::size_t kMaxTypedCharacters = 4000;
// How far past an edge the pointer is pushed, so that whatever waits at the edge (a hidden
// dock or panel) notices it.
constexpr std::int32_t kEdgeNudge = 8;

// Converting a double outside the target's range is undefined behaviour, so both ends are tested
// before the cast. NaN compares false with everything and would slip past those tests, hence its
// own line.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (v >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);  // truncates toward zero
}

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// std::clamp hands NaN back unchanged, so it is turned into 0 first. Infinities end up at 0 or 1.
double unit_fraction(double v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, 1.0);
}

// Decodes UTF-8, skipping bytes that do not start a well-formed sequence.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // The top bits of the first byte give the length: 0xC3 is 110 00011, so two bytes.
    // Continuation bytes and 0xF8 upward give 0 and are skipped.
    int length = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the first byte, 0x1F for two bytes. C3 A9 gives 3, then
    // (3 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    bool ok = true;
    for (int k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (next & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast, indexed by length, turns away overlong forms: C0 80 decodes to 0, below the 0x80
    // that two bytes must reach. Surrogates and values past U+10FFFF are refused too.
    if (!ok || c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      // Only one byte is skipped, so a good character right after a broken start survives: C3 41
      // still yields "A".
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

Button device_button(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return Button::Left;
    case MouseButton::Right:
      return Button::Right;
    case MouseButton::Middle:
      return Button::Middle;
  }
  return Button::Left;
}

}  // namespace

std::optional<Key> key_code(std::string_view name) {
  struct Named {
    std::string_view name;
    NamedKey key;
  };
  static constexpr Named kNames[] = {
      {"Alt", NamedKey::Alt},         {"Backspace", NamedKey::Backspace},
      {"Control", NamedKey::Control}, {"Delete", NamedKey::Delete},
      {"Down", NamedKey::Down},       {"End", NamedKey::End},
      {"Enter", NamedKey::Enter},     {"Escape", NamedKey::Escape},
      {"F1", NamedKey::F1},           {"F2", NamedKey::F2},
      {"F3", NamedKey::F3},           {"F4", NamedKey::F4},
      {"F5", NamedKey::F5},           {"F6", NamedKey::F6},
      {"F7", NamedKey::F7},           {"F8", NamedKey::F8},
      {"F9", NamedKey::F9},           {"F10", NamedKey::F10},
      {"F11", NamedKey::F11},         {"F12", NamedKey::F12},
      {"Home", NamedKey::Home},       {"Left", NamedKey::Left},
      {"Meta", NamedKey::Meta},       {"PageDown", NamedKey::PageDown},
      {"PageUp", NamedKey::PageUp},   {"Right", NamedKey::Right},
      {"Shift", NamedKey::Shift},     {"Space", NamedKey::Space},
      {"Tab", NamedKey::Tab},         {"Up", NamedKey::Up},
  };
  // Names go first because "F1" or "Enter" would fail the one-character test below.
  for (const Named& n : kNames) {
    if (n.name == name) return Key{n.key};
  }
  // Exactly one character, with no malformed bytes around it.
  std::u32string chars = decode_utf8(name);
  if (chars.size() != 1) return std::nullopt;
  char32_t c = chars[0];
  // decode_utf8 skips bad bytes silently, so "a" followed by FF also decodes to one character. Its
  // encoded length, 1, differs from the name's size, 2, and the name is refused.
  std::size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  if (length == name.size()) return Key{c};
  return std::nullopt;
}

Result<Injector> Injector::create() {
  auto device = open_device();
  if (!device) return std::move(device).error().context("input control unavailable");
  return Injector(std::move(*device));
}

Injector::Injector(std::unique_ptr<Device> device) : device_(std::move(device)) {
  QM_ASSERT(device_ != nullptr);
}

Injector::~Injector() {
  // Moving leaves device_ null, so only the injector that now owns the device releases anything.
  if (!device_) return;  // moved from
  for (const std::string& name : held_keys_) {
    // Keys are recorded by name, so the code is looked up again. Errors are discarded: a
    // destructor has no caller to give them to, and the remaining keys and buttons still get their
    // turn.
    if (auto key = key_code(name)) (void)device_->key(*key, false);
  }
  for (MouseButton b : held_buttons_) (void)device_->button(device_button(b), false);
}

Result<void> Injector::inject(const InputEvent& event, const Bounds& display) {
  return std::visit(
      [&](const auto& e) -> Result<void> {
        using T = std::decay_t<decltype(e)>;
        // The lambda is compiled once for each event type; without constexpr, the calls meant for
        // other types would not compile.
        if constexpr (std::is_same_v<T, InputEvent::MouseMove>) return move(e, display);
        if constexpr (std::is_same_v<T, InputEvent::MouseButton>) return button(e);
        if constexpr (std::is_same_v<T, InputEvent::MouseScroll>) return scroll(e);
        if constexpr (std::is_same_v<T, InputEvent::Key>) return key(e);
        if constexpr (std::is_same_v<T, InputEvent::Text>) return text(e);
      },
      event.value);
}

Result<void> Injector::move(const InputEvent::MouseMove& move, const Bounds& display) {
  // The fraction is spread over width - 1, so 1.0 lands on the last pixel and not one past it. At
  // width 1920, 0.5 gives 959.5, cut to 959; a display starting at x = 1920 then puts the pointer
  // at 2879.
  std::int32_t ox = saturate((static_cast<double>(display.width) - 1) * unit_fraction(move.x));
  std::int32_t oy = saturate((static_cast<double>(display.height) - 1) * unit_fraction(move.y));
  std::int32_t x = saturate(std::int64_t{display.x} + ox);
  std::int32_t y = saturate(std::int64_t{display.y} + oy);
  QM_TRY(device_->move_to(x, y));
  // Worked out in 64 bits so that subtracting 1 can't overflow.
  std::int64_t right = std::int64_t{display.width} - 1, bottom = std::int64_t{display.height} - 1;
  std::int32_t nudge_x = ox == 0 ? -kEdgeNudge : ox == right ? kEdgeNudge : 0;
  std::int32_t nudge_y = oy == 0 ? -kEdgeNudge : oy == bottom ? kEdgeNudge : 0;
  if (nudge_x == 0 && nudge_y == 0) return {};
  // At an edge the pointer is pushed 8 pixels outward, then put back on the exact spot, so later
  // clicks land where the viewer pointed.
  QM_TRY(device_->move_by(nudge_x, nudge_y));
  return device_->move_to(x, y);
}

Result<void> Injector::button(const InputEvent::MouseButton& event) {
  // Erasing first keeps a button in the list once, with a repeated press moved to the end. A press
  // is recorded before the device call, so it is released at the end even if that call reported an
  // error.
  std::erase(held_buttons_, event.button);
  if (event.pressed) held_buttons_.push_back(event.button);
  return device_->button(device_button(event.button), event.pressed);
}

Result<void> Injector::scroll(const InputEvent::MouseScroll& event) {
  // Returns the whole pixels to scroll now and leaves the fraction in carry. Two events of 0.03
  // units are 0.6 pixels each: the first scrolls 0 and carries 0.6, the second makes 1.2, scrolls
  // 1 and carries 0.2. A NaN or infinite amount adds nothing but keeps the carry.
  auto whole = [](double amount, double& carry) {
    double pixels = std::isfinite(amount) ? std::clamp(amount, -kMaxScrollUnits, kMaxScrollUnits) *
                                                kPixelsPerScrollUnit
                                          : 0.0;
    double total = pixels + carry;
    double now = std::trunc(total);
    carry = total - now;
    return now;
  };
  // Both carries are updated before the device is called, so an error on the vertical axis doesn't
  // lose the horizontal fraction.
  double vertical = whole(event.dy, carry_y_);
  double horizontal = whole(event.dx, carry_x_);
  if (vertical != 0) QM_TRY(device_->scroll_vertical(saturate(vertical)));
  if (horizontal != 0) QM_TRY(device_->scroll_horizontal(saturate(horizontal)));
  return {};
}

Result<void> Injector::key(const InputEvent::Key& event) {
  std::optional<Key> key = key_code(event.code);
  // An unknown name is ignored and counts as success, so it never reaches held_keys_ and the
  // destructor finds a code for each name there.
  if (!key) return {};
  if (event.pressed)
    held_keys_.insert(event.code);
  else
    held_keys_.erase(event.code);
  return device_->key(*key, event.pressed);
}

Result<void> Injector::text(const InputEvent::Text& event) {
  std::u32string typed;
  for (char32_t c : decode_utf8(event.text)) {
    // Drops control characters, tab and line feed among them, along with DEL and U+0080 to U+009F.
    // Enter and Tab have to come as key events.
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    typed.push_back(c);
    if (typed.size() == kMaxTypedCharacters) break;
  }
  return device_->type(typed);
}

}  // namespace qm::input
