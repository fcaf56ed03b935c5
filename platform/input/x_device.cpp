#include <xcb/xcb.h>
// xcb's XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/input/device.hpp"
#include "platform/xcb_handle.hpp"

namespace qm::input {
namespace {

constexpr int kPixelsPerClick = 20;

xkb_keysym_t named_keysym(NamedKey key) {
  switch (key) {
    case NamedKey::Alt:
      return XKB_KEY_Alt_L;
    case NamedKey::Backspace:
      return XKB_KEY_BackSpace;
    case NamedKey::Control:
      return XKB_KEY_Control_L;
    case NamedKey::Delete:
      return XKB_KEY_Delete;
    case NamedKey::Down:
      return XKB_KEY_Down;
    case NamedKey::End:
      return XKB_KEY_End;
    case NamedKey::Enter:
      return XKB_KEY_Return;
    case NamedKey::Escape:
      return XKB_KEY_Escape;
    case NamedKey::F1:
      return XKB_KEY_F1;
    case NamedKey::F2:
      return XKB_KEY_F2;
    case NamedKey::F3:
      return XKB_KEY_F3;
    case NamedKey::F4:
      return XKB_KEY_F4;
    case NamedKey::F5:
      return XKB_KEY_F5;
    case NamedKey::F6:
      return XKB_KEY_F6;
    case NamedKey::F7:
      return XKB_KEY_F7;
    case NamedKey::F8:
      return XKB_KEY_F8;
    case NamedKey::F9:
      return XKB_KEY_F9;
    case NamedKey::F10:
      return XKB_KEY_F10;
    case NamedKey::F11:
      return XKB_KEY_F11;
    case NamedKey::F12:
      return XKB_KEY_F12;
    case NamedKey::Home:
      return XKB_KEY_Home;
    case NamedKey::Left:
      return XKB_KEY_Left;
    // The Command key's place on a PC keyboard.
    case NamedKey::Meta:
      return XKB_KEY_Super_L;
    case NamedKey::PageDown:
      return XKB_KEY_Next;
    case NamedKey::PageUp:
      return XKB_KEY_Prior;
    case NamedKey::Right:
      return XKB_KEY_Right;
    case NamedKey::Shift:
      return XKB_KEY_Shift_L;
    case NamedKey::Space:
      return XKB_KEY_space;
    case NamedKey::Tab:
      return XKB_KEY_Tab;
    case NamedKey::Up:
      return XKB_KEY_Up;
  }
  return XKB_KEY_NoSymbol;
}

std::int16_t to_i16(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
}

struct Place {
  xcb_keycode_t keycode;
  unsigned level;  // 0 plain, 1 with Shift
};

// The server's keyboard map as the core protocol gives it: for each keycode its keysyms,
// (group 1 plain, group 1 shifted, group 2 plain, group 2 shifted, more levels ...). The
// server keeps it in step with its XKB map. (libxkbcommon-x11 reads the XKB map itself, but
// it reads atom names past their end, which the sanitizers stop.)
class CoreKeymap {
 public:
  static std::optional<CoreKeymap> read(xcb_connection_t* conn) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    CoreKeymap map;
    map.min_ = setup->min_keycode;
    map.max_ = setup->max_keycode;
    auto cookie = xcb_get_keyboard_mapping(conn, map.min_,
                                           static_cast<std::uint8_t>(map.max_ - map.min_ + 1));
    xcb::Reply<xcb_get_keyboard_mapping_reply_t> reply(
        xcb_get_keyboard_mapping_reply(conn, cookie, nullptr));
    if (!reply || reply->keysyms_per_keycode == 0) return std::nullopt;
    map.per_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    map.syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    return map;
  }

  xcb_keycode_t min() const { return min_; }
  xcb_keycode_t max() const { return max_; }

  // The lowest level, then the lowest keycode, that gives the keysym in `group` (0 or 1).
  std::optional<Place> find(xkb_keysym_t keysym, unsigned group,
                            const std::vector<xcb_keycode_t>& skip) const {
    std::optional<Place> best;
    for (unsigned kc = min_; kc <= max_; ++kc) {
      auto keycode = static_cast<xcb_keycode_t>(kc);
      if (std::find(skip.begin(), skip.end(), keycode) != skip.end()) continue;
      for (unsigned level = 0; level < 2; ++level) {
        if (best && level >= best->level) break;
        if (at(keycode, group, level) == keysym) {
          best = Place{keycode, level};
          break;
        }
      }
      if (best && best->level == 0) break;
    }
    return best;
  }

  // The keycode's first keysym; 0 when it has none.
  xcb_keysym_t first(xcb_keycode_t keycode) const {
    const xcb_keysym_t* row = row_of(keycode);
    return row ? row[0] : 0;
  }

  bool is_empty(xcb_keycode_t keycode) const {
    const xcb_keysym_t* row = row_of(keycode);
    return row && std::all_of(row, row + per_, [](xcb_keysym_t k) { return k == 0; });
  }

 private:
  const xcb_keysym_t* row_of(xcb_keycode_t keycode) const {
    if (keycode < min_ || keycode > max_) return nullptr;
    std::size_t at = static_cast<std::size_t>(keycode - min_) * per_;
    if (at + per_ > syms_.size()) return nullptr;
    return syms_.data() + at;
  }

  // The keysym of one group and level under the core protocol's rules: an empty second
  // group repeats the first, and a lone letter stands for its lower and upper case.
  xcb_keysym_t at(xcb_keycode_t keycode, unsigned group, unsigned level) const {
    const xcb_keysym_t* row = row_of(keycode);
    if (!row) return 0;
    auto col = [&](unsigned i) -> xcb_keysym_t { return i < per_ ? row[i] : 0; };
    unsigned base = group == 1 && (col(2) != 0 || col(3) != 0) ? 2 : 0;
    xcb_keysym_t plain = col(base), shifted = col(base + 1);
    if (shifted == 0) {
      xkb_keysym_t lower = xkb_keysym_to_lower(plain), upper = xkb_keysym_to_upper(plain);
      if (lower != upper) {
        plain = lower;
        shifted = upper;
      } else {
        shifted = plain;
      }
    }
    return level == 0 ? plain : shifted;
  }

  xcb_keycode_t min_ = 0, max_ = 0;
  unsigned per_ = 0;
  std::vector<xcb_keysym_t> syms_;
};

// How a held key was pressed, so that its release lifts the same keycode.
struct Held {
  xcb_keycode_t keycode;
};

// An unused keycode we mapped to a character the layout lacks. It keeps that character until
// another one needs the key or the device goes: the program receiving the key event reads the
// keymap only when it handles the event, which may be well after we sent it.
struct Spare {
  xcb_keycode_t keycode;
  xkb_keysym_t keysym;
  std::uint64_t used;  // when it was last pressed, for choosing the one to map anew
};

class XDevice final : public Device {
 public:
  XDevice(xcb::Connection conn, std::uint8_t xkb_event)
      : conn_(std::move(conn)), xkb_event_(xkb_event) {
    // Hear of every change of layout or keymap, so that keys are looked up in the current one.
    constexpr std::uint16_t kEvents =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    xcb_xkb_select_events(conn_.get(), XCB_XKB_ID_USE_CORE_KBD, kEvents, 0, kEvents, 0xff, 0xff,
                          nullptr);
    xcb_flush(conn_.get());
  }

  ~XDevice() override {
    for (auto& [key, held] : held_) (void)fake(XCB_KEY_RELEASE, held.keycode, 0, 0);
    for (const Spare& spare : spares_) set_mapping(spare.keycode, XKB_KEY_NoSymbol);
    xcb_flush(conn_.get());
    conn_.sync();
  }

  Result<void> move_to(std::int32_t x, std::int32_t y) override {
    return fake(XCB_MOTION_NOTIFY, 0, x, y);
  }

  Result<Point> location() override {
    xcb::Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(
        conn_.get(), xcb_query_pointer(conn_.get(), conn_.root()), nullptr));
    if (!reply) return fail("the X server didn't say where the pointer is");
    return Point{reply->root_x, reply->root_y};
  }

  Result<void> move_by(std::int32_t dx, std::int32_t dy) override {
    return fake(XCB_MOTION_NOTIFY, 1, dx, dy);
  }

  Result<void> button(Button button, bool pressed) override {
    return fake(pressed ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button_number(button), 0, 0);
  }

  Result<void> scroll_vertical(std::int32_t pixels) override {
    return scroll(carry_vertical_, pixels, 5, 4);
  }

  Result<void> scroll_horizontal(std::int32_t pixels) override {
    return scroll(carry_horizontal_, pixels, 7, 6);
  }

  Result<void> key(const Key& key, bool pressed) override {
    if (!pressed) return release(key);
    QM_TRY(refresh_keymap());
    if (auto it = held_.find(key); it != held_.end()) {
      // Held already: press the same keycode again, as a key repeat does.
      return fake(XCB_KEY_PRESS, it->second.keycode, 0, 0);
    }
    xkb_keysym_t keysym = keysym_of(key);
    if (keysym == XKB_KEY_NoSymbol) return fail("no key for that character");
    std::optional<Place> place = plain_place(keysym);
    if (place) {
      held_[key] = Held{place->keycode};
      return fake(XCB_KEY_PRESS, place->keycode, 0, 0);
    }
    QM_TRY_ASSIGN(xcb_keycode_t spare, borrow_spare(keysym));
    held_[key] = Held{spare};
    return fake(XCB_KEY_PRESS, spare, 0, 0);
  }

  Result<void> type(std::u32string_view text) override {
    QM_TRY(refresh_keymap());
    std::optional<Place> shift = find(XKB_KEY_Shift_L);
    for (char32_t c : text) {
      xkb_keysym_t keysym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
      if (keysym == XKB_KEY_NoSymbol) continue;
      std::optional<Place> place = find(keysym);
      if (place && place->level == 0) {
        QM_TRY(tap(place->keycode));
      } else if (place && place->level == 1 && shift) {
        QM_TRY(fake(XCB_KEY_PRESS, shift->keycode, 0, 0));
        Result<void> tapped = tap(place->keycode);
        QM_TRY(fake(XCB_KEY_RELEASE, shift->keycode, 0, 0));
        QM_TRY(tapped);
      } else {
        QM_TRY_ASSIGN(xcb_keycode_t spare, borrow_spare(keysym));
        QM_TRY(tap(spare));
      }
    }
    return {};
  }

 private:
  static std::uint8_t button_number(Button button) {
    switch (button) {
      case Button::Left:
        return 1;
      case Button::Middle:
        return 2;
      case Button::Right:
        return 3;
    }
    return 1;
  }

  static xkb_keysym_t keysym_of(const Key& key) {
    if (const auto* named = std::get_if<NamedKey>(&key)) return named_keysym(*named);
    return xkb_utf32_to_keysym(static_cast<std::uint32_t>(std::get<char32_t>(key)));
  }

  Result<void> fake(std::uint8_t type, std::uint8_t detail, std::int32_t x, std::int32_t y) {
    auto cookie = xcb_test_fake_input_checked(conn_.get(), type, detail, XCB_CURRENT_TIME,
                                              conn_.root(), to_i16(x), to_i16(y), 0);
    xcb::Reply<xcb_generic_error_t> error(xcb_request_check(conn_.get(), cookie));
    if (conn_.broken()) return fail("the X connection was lost");
    if (error) {
      return fail("the X server refused an injected event (error " +
                  std::to_string(error->error_code) + ")");
    }
    return {};
  }

  Result<void> tap(xcb_keycode_t keycode) {
    QM_TRY(fake(XCB_KEY_PRESS, keycode, 0, 0));
    return fake(XCB_KEY_RELEASE, keycode, 0, 0);
  }

  Result<void> scroll(std::int64_t& carry, std::int32_t pixels, std::uint8_t forward,
                      std::uint8_t back) {
    std::int64_t total = carry + pixels;
    std::int64_t clicks = total / kPixelsPerClick;
    carry = total % kPixelsPerClick;
    std::uint8_t wheel = clicks > 0 ? forward : back;
    for (std::int64_t i = 0; i < std::llabs(clicks); ++i) {
      QM_TRY(fake(XCB_BUTTON_PRESS, wheel, 0, 0));
      QM_TRY(fake(XCB_BUTTON_RELEASE, wheel, 0, 0));
    }
    return {};
  }

  Result<void> release(const Key& key) {
    auto it = held_.find(key);
    if (it == held_.end()) {
      // Not pressed through us; lift whatever key carries it now.
      QM_TRY(refresh_keymap());
      xkb_keysym_t keysym = keysym_of(key);
      std::optional<Place> place = plain_place(keysym);
      if (!place) return {};
      return fake(XCB_KEY_RELEASE, place->keycode, 0, 0);
    }
    Held held = it->second;
    held_.erase(it);
    return fake(XCB_KEY_RELEASE, held.keycode, 0, 0);
  }

  // The key that gives this keysym without any added modifier. A letter counts by its
  // lower-case form: a viewer sends Shift as a key of its own, so an upper-case letter
  // pressed here must not bring a Shift along (Control+C stays Control+C).
  std::optional<Place> plain_place(xkb_keysym_t keysym) {
    xkb_keysym_t lower = xkb_keysym_to_lower(keysym);
    if (lower != keysym) {
      if (auto place = find(lower); place && place->level == 0) return place;
    }
    if (auto place = find(keysym); place && place->level == 0) return place;
    return std::nullopt;
  }

  std::optional<Place> find(xkb_keysym_t keysym) const {
    std::vector<xcb_keycode_t> skip;
    for (const Spare& spare : spares_) skip.push_back(spare.keycode);
    return keymap_->find(keysym, layout_, skip);
  }

  void set_mapping(xcb_keycode_t keycode, xkb_keysym_t keysym) {
    // The same keysym on both levels, so a held Shift doesn't change what it types.
    xcb_keysym_t syms[2] = {keysym, keysym};
    xcb_change_keyboard_mapping(conn_.get(), 1, keycode, 2, syms);
  }

  // A keycode that gives the keysym on both levels: a spare already mapped to it, else an
  // unused keycode mapped now, else the spare pressed longest ago that no held key uses.
  Result<xcb_keycode_t> borrow_spare(xkb_keysym_t keysym) {
    ++presses_;
    for (Spare& spare : spares_) {
      if (spare.keysym != keysym) continue;
      spare.used = presses_;
      return spare.keycode;
    }
    Spare* chosen = nullptr;
    for (unsigned kc = keymap_->max(); kc >= keymap_->min() && kc >= 8; --kc) {
      auto keycode = static_cast<xcb_keycode_t>(kc);
      if (is_spare(keycode) || !keymap_->is_empty(keycode)) continue;
      spares_.push_back(Spare{keycode, XKB_KEY_NoSymbol, 0});
      chosen = &spares_.back();
      break;
    }
    if (!chosen) {
      for (Spare& spare : spares_) {
        if (held_by_key(spare.keycode)) continue;
        if (!chosen || spare.used < chosen->used) chosen = &spare;
      }
    }
    if (!chosen) return fail("no spare key for that character");
    set_mapping(chosen->keycode, keysym);
    if (!conn_.sync()) return fail("the X connection was lost");
    chosen->keysym = keysym;
    chosen->used = presses_;
    return chosen->keycode;
  }

  bool is_spare(xcb_keycode_t keycode) const {
    return std::any_of(spares_.begin(), spares_.end(),
                       [&](const Spare& s) { return s.keycode == keycode; });
  }

  bool held_by_key(xcb_keycode_t keycode) const {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const auto& entry) { return entry.second.keycode == keycode; });
  }

  // Reads the keymap again when the server's map changed since last time (we heard of it),
  // and the keyboard's current group.
  Result<void> refresh_keymap() {
    while (xcb::Reply<xcb_generic_event_t> event{xcb_poll_for_event(conn_.get())}) {
      std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_MAPPING_NOTIFY || type == xkb_event_) keymap_stale_ = true;
    }
    if (conn_.broken()) return fail("the X connection was lost");
    if (keymap_stale_ || !keymap_) {
      keymap_ = CoreKeymap::read(conn_.get());
      if (!keymap_) return fail("can't read the keyboard layout");
      keymap_stale_ = false;
      // A new layout may have given one of our spare keys a use of its own: it is not ours
      // to map or to empty any more.
      std::erase_if(spares_, [&](const Spare& spare) {
        return keymap_->first(spare.keycode) != spare.keysym && !held_by_key(spare.keycode);
      });
    }
    xcb::Reply<xcb_xkb_get_state_reply_t> state(xcb_xkb_get_state_reply(
        conn_.get(), xcb_xkb_get_state(conn_.get(), XCB_XKB_ID_USE_CORE_KBD), nullptr));
    // The core map holds two groups; a third or fourth falls back to the first, and the
    // spare key covers what that lacks.
    layout_ = state && state->group == 1 ? 1 : 0;
    return {};
  }

  xcb::Connection conn_;
  std::uint8_t xkb_event_;
  std::optional<CoreKeymap> keymap_;
  bool keymap_stale_ = true;
  unsigned layout_ = 0;
  std::vector<Spare> spares_;
  std::uint64_t presses_ = 0;  // presses through spares so far
  std::map<Key, Held> held_;
  std::int64_t carry_vertical_ = 0;
  std::int64_t carry_horizontal_ = 0;
};

}  // namespace

Result<std::unique_ptr<Device>> open_device() {
  QM_TRY_ASSIGN(xcb::Connection conn, xcb::Connection::open());
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn.get(), &xcb_test_id);
  if (!xtest || !xtest->present) return fail("the X server has no XTEST extension");
  const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(conn.get(), &xcb_xkb_id);
  if (!xkb || !xkb->present) return fail("the X server has no XKB extension");
  xcb::Reply<xcb_xkb_use_extension_reply_t> use(
      xcb_xkb_use_extension_reply(conn.get(), xcb_xkb_use_extension(conn.get(), 1, 0), nullptr));
  if (!use || !use->supported) return fail("the X server's XKB extension is too old");
  auto device = std::make_unique<XDevice>(std::move(conn), xkb->first_event);
  return std::unique_ptr<Device>(std::move(device));
}

}  // namespace qm::input
