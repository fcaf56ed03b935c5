#include <xcb/xcb.h>
// xcb's XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-x11.h>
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

// xkbcommon objects, released through their unref functions.
struct ContextUnref {
  void operator()(xkb_context* p) const noexcept { xkb_context_unref(p); }
};
struct KeymapUnref {
  void operator()(xkb_keymap* p) const noexcept { xkb_keymap_unref(p); }
};
struct StateUnref {
  void operator()(xkb_state* p) const noexcept { xkb_state_unref(p); }
};
using ContextPtr = std::unique_ptr<xkb_context, ContextUnref>;
using KeymapPtr = std::unique_ptr<xkb_keymap, KeymapUnref>;
using StatePtr = std::unique_ptr<xkb_state, StateUnref>;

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
  xkb_level_index_t level;
};

// How a held key was pressed, so that its release lifts the same keycode.
struct Held {
  xcb_keycode_t keycode;
  bool spare;
};

class XDevice final : public Device {
 public:
  XDevice(xcb::Connection conn, ContextPtr context, std::int32_t device_id, std::uint8_t xkb_event)
      : conn_(std::move(conn)),
        context_(std::move(context)),
        device_id_(device_id),
        xkb_event_(xkb_event) {
    // Hear of every change of layout or keymap, so that keys are looked up in the current one.
    constexpr std::uint16_t kEvents =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    xcb_xkb_select_events(conn_.get(), static_cast<xcb_xkb_device_spec_t>(device_id_), kEvents, 0,
                          kEvents, 0xff, 0xff, nullptr);
    xcb_flush(conn_.get());
  }

  ~XDevice() override {
    for (auto& [key, held] : held_) (void)fake(XCB_KEY_RELEASE, held.keycode, 0, 0);
    for (xcb_keycode_t keycode : spares_) set_mapping(keycode, XKB_KEY_NoSymbol);
    xcb_flush(conn_.get());
    conn_.sync();
  }

  Result<void> move_to(std::int32_t x, std::int32_t y) override {
    return fake(XCB_MOTION_NOTIFY, 0, x, y);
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
      held_[key] = Held{place->keycode, false};
      return fake(XCB_KEY_PRESS, place->keycode, 0, 0);
    }
    QM_TRY_ASSIGN(xcb_keycode_t spare, borrow_spare(keysym));
    held_[key] = Held{spare, true};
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
      } else if (place && place->level == 1 && shift && needs_only_shift(*place)) {
        QM_TRY(fake(XCB_KEY_PRESS, shift->keycode, 0, 0));
        Result<void> tapped = tap(place->keycode);
        QM_TRY(fake(XCB_KEY_RELEASE, shift->keycode, 0, 0));
        QM_TRY(tapped);
      } else {
        QM_TRY_ASSIGN(xcb_keycode_t spare, borrow_spare(keysym));
        Result<void> tapped = tap(spare);
        // The spare is empty again, as the keymap we hold says: no need to read it anew.
        give_back_spare(spare);
        QM_TRY(tapped);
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
    Result<void> released = fake(XCB_KEY_RELEASE, held.keycode, 0, 0);
    if (held.spare) give_back_spare(held.keycode);
    return released;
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

  bool needs_only_shift(const Place& place) {
    xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap_.get(), XKB_MOD_NAME_SHIFT);
    if (shift == XKB_MOD_INVALID) return false;
    xkb_mod_mask_t masks[8];
    std::size_t n =
        xkb_keymap_key_get_mods_for_level(keymap_.get(), place.keycode, layout_for(place.keycode),
                                          place.level, masks, std::size(masks));
    for (std::size_t i = 0; i < n; ++i) {
      if (masks[i] == (xkb_mod_mask_t{1} << shift)) return true;
    }
    return false;
  }

  xkb_layout_index_t layout_for(xkb_keycode_t keycode) const {
    xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_.get(), keycode);
    if (layouts == 0) return 0;
    return layout_ % layouts;
  }

  // The lowest level, then the lowest keycode, that gives the keysym in the current layout.
  std::optional<Place> find(xkb_keysym_t keysym) const {
    std::optional<Place> best;
    xkb_keycode_t lo = xkb_keymap_min_keycode(keymap_.get());
    xkb_keycode_t hi = xkb_keymap_max_keycode(keymap_.get());
    for (xkb_keycode_t kc = lo; kc <= hi && kc <= 255; ++kc) {
      if (std::find(spares_.begin(), spares_.end(), kc) != spares_.end()) continue;
      if (xkb_keymap_num_layouts_for_key(keymap_.get(), kc) == 0) continue;
      xkb_layout_index_t layout = layout_for(kc);
      xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_.get(), kc, layout);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        if (best && level >= best->level) break;
        const xkb_keysym_t* syms = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(keymap_.get(), kc, layout, level, &syms);
        if (n == 1 && syms[0] == keysym) {
          best = Place{static_cast<xcb_keycode_t>(kc), level};
          break;
        }
      }
      if (best && best->level == 0) break;
    }
    return best;
  }

  bool is_empty(xkb_keycode_t kc) const {
    xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_.get(), kc);
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
      xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_.get(), kc, layout);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap_.get(), kc, layout, level, &syms) > 0)
          return false;
      }
    }
    return true;
  }

  void set_mapping(xcb_keycode_t keycode, xkb_keysym_t keysym) {
    // The same keysym on both levels, so a held Shift doesn't change what it types.
    xcb_keysym_t syms[2] = {keysym, keysym};
    xcb_change_keyboard_mapping(conn_.get(), 1, keycode, 2, syms);
  }

  // Maps an unused keycode to the keysym for as long as it is held.
  Result<xcb_keycode_t> borrow_spare(xkb_keysym_t keysym) {
    xkb_keycode_t lo = xkb_keymap_min_keycode(keymap_.get());
    xkb_keycode_t hi = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap_.get()), 255);
    for (xkb_keycode_t kc = hi; kc >= lo && kc >= 8; --kc) {
      if (std::find(spares_.begin(), spares_.end(), kc) != spares_.end()) continue;
      if (!is_empty(kc)) continue;
      auto keycode = static_cast<xcb_keycode_t>(kc);
      set_mapping(keycode, keysym);
      if (!conn_.sync()) return fail("the X connection was lost");
      spares_.push_back(keycode);
      return keycode;
    }
    return fail("no spare key for that character");
  }

  void give_back_spare(xcb_keycode_t keycode) {
    set_mapping(keycode, XKB_KEY_NoSymbol);
    conn_.sync();
    spares_.erase(std::remove(spares_.begin(), spares_.end(), keycode), spares_.end());
    keymap_stale_ = true;
  }

  // Reloads the keymap and the current layout when the server's map changed since last
  // time (a MappingNotify reached us), or always when `force`.
  Result<void> refresh_keymap() {
    while (xcb::Reply<xcb_generic_event_t> event{xcb_poll_for_event(conn_.get())}) {
      std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_MAPPING_NOTIFY || type == xkb_event_) keymap_stale_ = true;
    }
    if (conn_.broken()) return fail("the X connection was lost");
    if (keymap_stale_ || !keymap_) {
      KeymapPtr keymap(xkb_x11_keymap_new_from_device(context_.get(), conn_.get(), device_id_,
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS));
      if (!keymap) return fail("can't read the keyboard layout");
      keymap_ = std::move(keymap);
      keymap_stale_ = false;
    }
    StatePtr state(xkb_x11_state_new_from_device(keymap_.get(), conn_.get(), device_id_));
    layout_ = state ? xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE) : 0;
    return {};
  }

  xcb::Connection conn_;
  ContextPtr context_;
  std::int32_t device_id_;
  std::uint8_t xkb_event_;
  KeymapPtr keymap_;
  bool keymap_stale_ = true;
  xkb_layout_index_t layout_ = 0;
  std::vector<xcb_keycode_t> spares_;
  std::map<Key, Held> held_;
  std::int64_t carry_vertical_ = 0;
  std::int64_t carry_horizontal_ = 0;
};

}  // namespace

Result<std::unique_ptr<Device>> open_device() {
  QM_TRY_ASSIGN(xcb::Connection conn, xcb::Connection::open());
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn.get(), &xcb_test_id);
  if (!xtest || !xtest->present) return fail("the X server has no XTEST extension");
  std::uint8_t xkb_event = 0;
  if (!xkb_x11_setup_xkb_extension(
          conn.get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
          XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkb_event, nullptr)) {
    return fail("the X server has no XKB extension");
  }
  std::int32_t device_id = xkb_x11_get_core_keyboard_device_id(conn.get());
  if (device_id < 0) return fail("the X server has no keyboard");
  ContextPtr context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) return fail("can't start the keyboard layout reader");
  auto device =
      std::make_unique<XDevice>(std::move(conn), std::move(context), device_id, xkb_event);
  return std::unique_ptr<Device>(std::move(device));
}

}  // namespace qm::input
