/*
 * Checks how viewer events become input on a device: scaling positions into a display, gathering
 * scroll fractions, naming keys, filtering text, and releasing what is still held. Most tests put
 * a FakeDevice behind the Injector and compare its log of calls line by line; the last ones use a
 * private X server and read back the events it delivers. The injector remembers scroll remainders
 * and held keys and buttons between calls, so the order of events within a test matters.
 * Destroying the injector is itself a tested step, as that is when held input is let go.
 */
#include "agent/input/injector.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/permissions/control.hpp"
#include "tools/private_services.hpp"
#include "tools/x_recorder.hpp"

namespace qm::input {
namespace {

// Writes down every call as a short line.
class FakeDevice final : public Device {
 public:
  // Keeps a reference, so the log must outlive the device and the injector that owns it.
  explicit FakeDevice(std::vector<std::string>& log) : log_(log) {}
  Result<void> move_to(std::int32_t x, std::int32_t y) override {
    return note("to " + std::to_string(x) + "," + std::to_string(y));
  }
  Result<void> move_by(std::int32_t dx, std::int32_t dy) override {
    return note("by " + std::to_string(dx) + "," + std::to_string(dy));
  }
  Result<void> button(Button b, bool pressed) override {
    const char* name = b == Button::Left ? "left" : b == Button::Right ? "right" : "middle";
    return note(std::string(pressed ? "press " : "release ") + name);
  }
  Result<void> scroll_vertical(std::int32_t pixels) override {
    return note("down " + std::to_string(pixels));
  }
  Result<void> scroll_horizontal(std::int32_t pixels) override {
    return note("right " + std::to_string(pixels));
  }
  Result<void> key(const Key& key, bool pressed) override {
    std::string name =
        std::holds_alternative<NamedKey>(key)
            ? "named" + std::to_string(static_cast<int>(std::get<NamedKey>(key)))
            : "char" + std::to_string(static_cast<std::uint32_t>(std::get<char32_t>(key)));
    return note(std::string(pressed ? "press " : "release ") + name);
  }
  Result<void> type(std::u32string_view text) override {
    std::string ascii;
    for (char32_t c : text) ascii.push_back(c < 128 ? static_cast<char>(c) : '?');
    // Gives the length in characters and only the first 8 of them, so that a line for 4000
    // characters stays readable.
    return note("type " + std::to_string(text.size()) + " " + ascii.substr(0, 8));
  }
  bool failing = false;

 private:
  Result<void> note(std::string line) {
    // Logged before the refusal, so a failed call still shows up in the log.
    log_.push_back(std::move(line));
    if (failing) return fail("refused");
    return {};
  }
  std::vector<std::string>& log_;
};

struct Fixture {
  // Must stay the first member: members are destroyed in reverse order, and the injector's
  // destructor still writes releases into this log.
  std::vector<std::string> log;
  // Not an owner: the injector owns the device, so this pointer is dead once the injector is
  // reset.
  FakeDevice* device = nullptr;
  std::optional<Injector> injector;
  Fixture() {
    auto d = std::make_unique<FakeDevice>(log);
    device = d.get();
    injector.emplace(std::move(d));
  }
  // Empties the log as it returns it, so each check sees only the calls made since the last one.
  std::vector<std::string> take() { return std::exchange(log, {}); }
};

using Lines = std::vector<std::string>;

TEST(Injector, MouseMovesMapIntoTheDisplayAndPushAgainstEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, y;
    Bounds display;
    Lines expected;
  };
  // A position scales over size minus one and is cut to a whole pixel: 0.5 gives 1440 + 719.5, so
  // 2159, and 1 gives the last pixel, 2879. Values outside 0 to 1 are clamped and NaN counts as 0.
  // At an edge an 8-pixel push outwards follows, then a move back, since the push may have crossed
  // onto a neighbouring display. In a display one pixel wide the only column counts as the left
  // edge.
  const Bounds right_display{1440, 0, 1440, 900};
  const Case cases[] = {
      {0.5, 0.5, right_display, {"to 2159,449"}},
      {0, 0.5, right_display, {"to 1440,449", "by -8,0", "to 1440,449"}},
      {1, 1, right_display, {"to 2879,899", "by 8,8", "to 2879,899"}},
      {-3, 7, right_display, {"to 1440,899", "by -8,8", "to 1440,899"}},
      {nan, 0.5, right_display, {"to 1440,449", "by -8,0", "to 1440,449"}},
      {0.7, 0.5, Bounds{0, 0, 1, 900}, {"to 0,449", "by -8,0", "to 0,449"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.injector->inject(InputEvent::MouseMove{c.x, c.y}, c.display));
    EXPECT_EQ(f.take(), c.expected) << c.x << "," << c.y;
  }
}

TEST(Injector, AFailingMoveStopsTheRest) {
  Fixture f;
  f.device->failing = true;
  // A corner move normally makes three calls; the refusal of the first must end it and reach the
  // caller.
  auto r = f.injector->inject(InputEvent::MouseMove{0, 0}, Bounds{0, 0, 100, 100});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_EQ(f.take(), Lines{"to 0,0"});
}

TEST(Injector, ScrollsCarryFractionsAndClamp) {
  Fixture f;
  const Bounds d{0, 0, 100, 100};
  // One unit of scroll is 20 pixels, so 0.03 is 0.6 pixels. Only whole pixels reach the device,
  // and a total below one makes no call.
  ASSERT_TRUE(f.injector->inject(InputEvent::MouseScroll{0, 0.03}, d));
  EXPECT_EQ(f.take(), Lines{});  // 0.6 px carried
  ASSERT_TRUE(f.injector->inject(InputEvent::MouseScroll{0, 0.03}, d));
  EXPECT_EQ(f.take(), Lines{"down 1"});  // 0.2 px carried
  // 20000 pixels are cut down to 4000 in a single call.
  ASSERT_TRUE(f.injector->inject(InputEvent::MouseScroll{0, 1000}, d));
  EXPECT_EQ(f.take(), Lines{"down 4000"});
  ASSERT_TRUE(
      f.injector->inject(InputEvent::MouseScroll{std::numeric_limits<double>::quiet_NaN(), 1}, d));
  EXPECT_EQ(f.take(), Lines{"down 20"});
  // An infinite amount is ignored and not clamped to the limit, so only the horizontal part comes
  // through.
  ASSERT_TRUE(f.injector->inject(
      InputEvent::MouseScroll{-0.5, -std::numeric_limits<double>::infinity()}, d));
  EXPECT_EQ(f.take(), Lines{"right -10"});
}

TEST(Injector, KeyNames) {
  EXPECT_EQ(key_code("Shift"), Key{NamedKey::Shift});
  EXPECT_EQ(key_code("F12"), Key{NamedKey::F12});
  EXPECT_EQ(key_code("PageUp"), Key{NamedKey::PageUp});
  EXPECT_EQ(key_code("a"), Key{U'a'});
  EXPECT_EQ(key_code("é"), Key{U'é'});
  EXPECT_EQ(key_code("€"), Key{U'€'});
  // Names are matched by exact case, and anything else must be one valid UTF-8 character. "é"
  // passes with two bytes, while "ab" is two characters and "\xc3" is half of one.
  for (std::string_view none : {"shift", "", "ab", "F13", "a\xff", "\xc3"}) {
    EXPECT_FALSE(key_code(none)) << none;
  }
}

TEST(Injector, HeldKeysAndButtonsAreReleasedWhenDropped) {
  Fixture f;
  const Bounds d{0, 0, 100, 100};
  ASSERT_TRUE(f.injector->inject(InputEvent::Key{"Shift", true}, d));
  ASSERT_TRUE(f.injector->inject(InputEvent::Key{"Shift", true}, d));
  // An unknown key name is no error: the event succeeds and leaves nothing to release.
  ASSERT_TRUE(f.injector->inject(InputEvent::Key{"shift", true}, d));  // no such key
  ASSERT_TRUE(f.injector->inject(InputEvent::Key{"a", true}, d));
  ASSERT_TRUE(f.injector->inject(InputEvent::Key{"a", false}, d));
  ASSERT_TRUE(f.injector->inject(InputEvent::MouseButton{MouseButton::Left, true}, d));
  ASSERT_TRUE(f.injector->inject(InputEvent::MouseButton{MouseButton::Right, true}, d));
  // A second press moves Left behind Right in the held order, which is why Left is released last.
  ASSERT_TRUE(f.injector->inject(InputEvent::MouseButton{MouseButton::Left, true}, d));
  f.take();
  f.injector.reset();
  // Shift once (the set holds it once), then the buttons in their latest press order.
  const std::string shift = std::to_string(static_cast<int>(NamedKey::Shift));
  EXPECT_EQ(f.take(), (Lines{"release named" + shift, "release right", "release left"}));
}

TEST(Injector, TextDropsControlCharactersAndStopsAt4000) {
  Fixture f;
  const Bounds d{0, 0, 100, 100};
  // DEL and U+0085 count as control characters just like tab and newline, so four letters remain.
  // The literal is split because "d" would otherwise be read as part of the hex escape.
  ASSERT_TRUE(f.injector->inject(InputEvent::Text{"a\tb\nc\r\x7f"
                                                  "d\xc2\x85"},
                                 d));
  EXPECT_EQ(f.take(), Lines{"type 4 abcd"});
  ASSERT_TRUE(f.injector->inject(InputEvent::Text{std::string(5000, 'x')}, d));
  EXPECT_EQ(f.take(), Lines{"type 4000 xxxxxxxx"});
  // Empty text isn't skipped: the device still gets a call, with nothing in it.
  ASSERT_TRUE(f.injector->inject(InputEvent::Text{""}, d));
  EXPECT_EQ(f.take(), Lines{"type 0 "});
}

// The whole road on a real X server: viewer events in, X events out.
TEST(InjectorOnX, ControlCArrivesAsControlAndC) {
  // The display comes first because the recorder and the injector connect to it, and it must
  // outlive both.
  qm::testing::PrivateDisplay display;
  ASSERT_TRUE(display.ready());
  qm::testing::XRecorder recorder;
  ASSERT_TRUE(recorder.ready());
  EXPECT_TRUE(permissions::control());
  auto created = Injector::create();
  ASSERT_TRUE(created) << created.error().text();
  std::optional<Injector> injector(std::move(*created));
  const Bounds screen{0, 0, recorder.screen()->width_in_pixels,
                      recorder.screen()->height_in_pixels};
  for (const InputEvent& e :
       {InputEvent{InputEvent::Key{"Control", true}}, InputEvent{InputEvent::Key{"C", true}},
        InputEvent{InputEvent::Key{"C", false}}, InputEvent{InputEvent::Key{"Control", false}},
        InputEvent{InputEvent::MouseMove{1, 1}}}) {
    ASSERT_TRUE(injector->inject(e, screen));
  }
  // The first press is Control itself, so the one read next is C.
  auto press = recorder.next_of(XCB_KEY_PRESS);
  ASSERT_TRUE(press);
  press = recorder.next_of(XCB_KEY_PRESS);
  ASSERT_TRUE(press);
  // The viewer sends a capital "C", yet with Control held it must arrive as the plain c key
  // without Shift.
  EXPECT_EQ(recorder.keysyms(press->detail).at(0), std::uint32_t{XKB_KEY_c});
  EXPECT_TRUE(press->state & XCB_MOD_MASK_CONTROL);
  EXPECT_FALSE(press->state & XCB_MOD_MASK_SHIFT);
  EXPECT_EQ(recorder.pointer(), std::make_pair(screen.width - 1, screen.height - 1));

  // A key held when the injector goes is let go.
  ASSERT_TRUE(injector->inject(InputEvent::Key{"Alt", true}, screen));
  auto alt = recorder.next_of(XCB_KEY_PRESS);
  ASSERT_TRUE(alt);
  injector.reset();
  // Releases of C and Control may still be queued from before, so the loop passes over them until
  // Alt's key code turns up, or stops when no event comes.
  auto release = recorder.next_of(XCB_KEY_RELEASE);
  while (release && release->detail != alt->detail) release = recorder.next_of(XCB_KEY_RELEASE);
  ASSERT_TRUE(release);
}

TEST(InjectorOnX, UnavailableWithoutXTest) {
  qm::testing::PrivateDisplay display({"-extension", "XTEST"});
  ASSERT_TRUE(display.ready());
  // The permission check and the creation of an injector must agree that control isn't possible.
  EXPECT_FALSE(permissions::control());
  auto injector = Injector::create();
  ASSERT_FALSE(injector);
  EXPECT_EQ(injector.error().text(),
            "input control unavailable: the X server has no XTEST extension");
}

}  // namespace
}  // namespace qm::input
