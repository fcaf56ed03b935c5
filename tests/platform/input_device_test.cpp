/*
 * Drives the input Device on a private X display and checks what an X client would see of it.
 * Calls on the Device become key, button and motion events on the server; an XRecorder on the same
 * display collects those events and looks up the keymap. Many tests concern characters the layout
 * lacks, for which the Device maps a spare keycode, since that mapping has to outlast the event
 * that used it. Events queue up in the recorder, so a test drains or consumes earlier ones before
 * it looks at later ones.
 */
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include "platform/input/device.hpp"
#include "tools/private_services.hpp"
#include "tools/x_recorder.hpp"

namespace qm::input {
namespace {

using qm::testing::XEvent;
using qm::testing::XRecorder;

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ready()) << "can't start Xvfb";
    // The recorder is optional so that it can be built here, once the display is known to run, and
    // before the Device so that it is there for the Device's first event.
    recorder_.emplace();
    ASSERT_TRUE(recorder_->ready()) << "no X display";
    auto device = open_device();
    ASSERT_TRUE(device) << device.error().text();
    device_ = std::move(*device);
  }

  void TearDown() override {
    // The Device goes first, as dropping it still sends releases and keymap changes; the display
    // is a member and outlives both.
    device_.reset();
    recorder_.reset();
  }

  qm::testing::PrivateDisplay display_;
  std::optional<XRecorder> recorder_;
  std::unique_ptr<Device> device_;
};

TEST_F(DeviceTest, LettersComeWithoutAnAddedShift) {
  auto control = recorder_->keycode_of(XKB_KEY_Control_L);
  auto c = recorder_->keycode_of(XKB_KEY_c);
  ASSERT_TRUE(control && c);
  // An upper-case letter names the same key: the viewer holds Shift itself when it wants it.
  for (char32_t letter : {U'c', U'C'}) {
    // Control is held around the letter, as in a shortcut: a Shift added for 'C' would turn Ctrl+C
    // into Ctrl+Shift+C in the receiving program.
    ASSERT_TRUE(device_->key(NamedKey::Control, true));
    ASSERT_TRUE(device_->key(letter, true));
    ASSERT_TRUE(device_->key(letter, false));
    ASSERT_TRUE(device_->key(NamedKey::Control, false));
    auto events = recorder_->drain();
    // Exactly four events: an added Shift would bring its own press and release and make six.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].type, XCB_KEY_PRESS);
    EXPECT_EQ(events[0].detail, *control);
    EXPECT_EQ(events[1].type, XCB_KEY_PRESS);
    EXPECT_EQ(events[1].detail, *c);
    // X reports the modifiers as they were just before the event, so Control shows on the letter's
    // press and not on its own.
    EXPECT_TRUE(events[1].state & XCB_MOD_MASK_CONTROL);
    EXPECT_FALSE(events[1].state & XCB_MOD_MASK_SHIFT);
    EXPECT_EQ(events[2].type, XCB_KEY_RELEASE);
    EXPECT_EQ(events[3].type, XCB_KEY_RELEASE);
    EXPECT_EQ(events[3].detail, *control);
  }
}

TEST_F(DeviceTest, NamedKeysReachTheirKeysyms) {
  struct Case {
    NamedKey key;
    std::uint32_t keysym;
  };
  // These pairs include names that differ from X's: Enter is Return, Meta is the left Super key
  // and PageDown is Next.
  for (Case c : {Case{NamedKey::Enter, XKB_KEY_Return}, Case{NamedKey::Meta, XKB_KEY_Super_L},
                 Case{NamedKey::PageDown, XKB_KEY_Next}, Case{NamedKey::F12, XKB_KEY_F12},
                 Case{NamedKey::Backspace, XKB_KEY_BackSpace}}) {
    ASSERT_TRUE(device_->key(c.key, true));
    ASSERT_TRUE(device_->key(c.key, false));
    auto press = recorder_->next_of(XCB_KEY_PRESS);
    ASSERT_TRUE(press);
    auto syms = recorder_->keysyms(press->detail);
    ASSERT_FALSE(syms.empty());
    // Index 0 is the keysym the key gives without Shift.
    EXPECT_EQ(syms[0], c.keysym);
  }
}

TEST_F(DeviceTest, MissingCharacterUsesASpareKey) {
  // Without this check the test could pass on an ordinary key and prove nothing about spares.
  ASSERT_FALSE(recorder_->keycode_of(XKB_KEY_eacute)) << "the test layout should lack é";
  ASSERT_TRUE(device_->key(U'é', true));
  auto press = recorder_->next_of(XCB_KEY_PRESS);
  ASSERT_TRUE(press);
  auto while_held = recorder_->keysyms(press->detail);
  ASSERT_FALSE(while_held.empty());
  EXPECT_EQ(while_held[0], std::uint32_t{XKB_KEY_eacute});

  ASSERT_TRUE(device_->key(U'é', false));
  auto release = recorder_->next_of(XCB_KEY_RELEASE);
  ASSERT_TRUE(release);
  // The release has to name the keycode that was pressed, or the server would keep that key down.
  EXPECT_EQ(release->detail, press->detail);
  // A program reads the keymap only when it handles the press, maybe after the release.
  EXPECT_EQ(recorder_->keysyms(press->detail).at(0), std::uint32_t{XKB_KEY_eacute});
}

TEST_F(DeviceTest, TypesTextWithShiftForUpperCaseAndSparesForTheRest) {
  auto a = recorder_->keycode_of(XKB_KEY_a);
  ASSERT_TRUE(a);
  ASSERT_TRUE(device_->type(U"aA€"));
  std::vector<XEvent> presses;
  for (const XEvent& e : recorder_->drain())
    if (e.type == XCB_KEY_PRESS) presses.push_back(e);
  ASSERT_EQ(presses.size(), 4u);  // a, Shift, a, the spare for €
  EXPECT_EQ(presses[0].detail, *a);
  EXPECT_FALSE(presses[0].state & XCB_MOD_MASK_SHIFT);
  EXPECT_EQ(presses[2].detail, *a);
  // Shift is the second press, so the state shows it from the third on. The euro sign sits on the
  // unshifted level of its spare, so Shift must be up again before the fourth.
  EXPECT_TRUE(presses[2].state & XCB_MOD_MASK_SHIFT);
  EXPECT_FALSE(presses[3].state & XCB_MOD_MASK_SHIFT);
}

// The receiving program looks each key up once it handles the event, which may be after the
// whole text went out: every key pressed must still give its character then.
TEST_F(DeviceTest, TypedCharactersTheLayoutLacksStayReadable) {
  // Six characters but five different ones: the euro sign comes twice, to show that it is given
  // one spare and not two.
  const std::u32string text = U"€éü€ßñ";
  const std::vector<std::uint32_t> wanted = {XKB_KEY_EuroSign, XKB_KEY_eacute, XKB_KEY_udiaeresis,
                                             XKB_KEY_EuroSign, XKB_KEY_ssharp, XKB_KEY_ntilde};
  ASSERT_TRUE(device_->type(text));
  std::vector<XEvent> presses;
  for (const XEvent& e : recorder_->drain())
    if (e.type == XCB_KEY_PRESS) presses.push_back(e);
  // One press for each character also means that no Shift was pressed for them.
  ASSERT_EQ(presses.size(), text.size());
  for (std::size_t i = 0; i < presses.size(); ++i) {
    // Looked up only after the whole text has been typed, so a spare remapped too early would show
    // a later character here.
    auto syms = recorder_->keysyms(presses[i].detail);
    ASSERT_FALSE(syms.empty()) << i;
    EXPECT_EQ(syms[0], wanted[i]) << i;
  }
  EXPECT_EQ(presses[0].detail, presses[3].detail) << "a character keeps its spare key";
}

TEST_F(DeviceTest, SparesAreReusedOldestFirstButNeverWhileHeld) {
  int empty = 0;
  // 8 to 255 is the range of keycodes X allows; those without any keysym are the candidates for
  // spares.
  for (int kc = 8; kc <= 255; ++kc)
    if (recorder_->keysyms(static_cast<std::uint8_t>(kc)).empty()) ++empty;
  // One spare is held by é below, so at least one more is needed for typing the text.
  ASSERT_GT(empty, 1);
  ASSERT_TRUE(device_->key(U'é', true));
  auto held = recorder_->next_of(XCB_KEY_PRESS);
  ASSERT_TRUE(held);
  // More characters the layout lacks than there are free keys (CJK ideographs).
  std::u32string text;
  // These are all different, so none can share a spare. With 10 empty keys, for example, é holds
  // one and 13 characters must take turns on the 9 left at most.
  for (int i = 0; i < empty + 3; ++i) text.push_back(static_cast<char32_t>(0x4E00 + i));
  ASSERT_TRUE(device_->type(text));
  std::vector<XEvent> presses;
  for (const XEvent& e : recorder_->drain())
    if (e.type == XCB_KEY_PRESS) presses.push_back(e);
  ASSERT_EQ(presses.size(), text.size());
  // X writes such characters as 0x1000000 plus the code point, so U+4E00 is 0x1004E00. Only the
  // last one is checked, because the spares of early ones have been given to others by now.
  EXPECT_EQ(recorder_->keysyms(presses.back().detail).at(0), 0x1000000u + text.back());
  // The held key would have been the oldest candidate for reuse; remapping it would change what a
  // held key means.
  EXPECT_EQ(recorder_->keysyms(held->detail).at(0), std::uint32_t{XKB_KEY_eacute});
  ASSERT_TRUE(device_->key(U'é', false));
}

TEST_F(DeviceTest, DroppingTheDeviceRestoresSpareKeys) {
  ASSERT_TRUE(device_->key(U'ß', true));
  auto press = recorder_->next_of(XCB_KEY_PRESS);
  ASSERT_TRUE(press);
  // Dropped with ß still down: the Device must release the key as well as clear its mapping, or
  // the server would be left with a stuck key.
  device_.reset();
  auto release = recorder_->next_of(XCB_KEY_RELEASE);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->detail, press->detail);
  EXPECT_TRUE(recorder_->keysyms(press->detail).empty());
}

TEST_F(DeviceTest, PointerMovesAbsoluteAndRelative) {
  int w = recorder_->screen()->width_in_pixels, h = recorder_->screen()->height_in_pixels;
  ASSERT_TRUE(device_->move_to(w - 1, h - 1));
  ASSERT_TRUE(device_->move_by(8, 8));  // the server keeps the pointer on screen
  // Waits for the server to handle the moves before the position is read.
  recorder_->sync();
  EXPECT_EQ(recorder_->pointer(), std::make_pair(w - 1, h - 1));
  ASSERT_TRUE(device_->move_to(100, 50));
  ASSERT_TRUE(device_->move_by(-30, 20));
  // 100 - 30 and 50 + 20 both give 70.
  EXPECT_EQ(recorder_->pointer(), std::make_pair(70, 70));
}

TEST_F(DeviceTest, ButtonsAndWheelClicksWithCarriedRest) {
  ASSERT_TRUE(device_->move_to(10, 10));
  ASSERT_TRUE(device_->button(Button::Right, true));
  ASSERT_TRUE(device_->button(Button::Right, false));
  ASSERT_TRUE(device_->scroll_vertical(50));     // two clicks down, 10 px carried
  ASSERT_TRUE(device_->scroll_vertical(10));     // the carried rest makes a third
  ASSERT_TRUE(device_->scroll_vertical(-20));    // one up
  ASSERT_TRUE(device_->scroll_horizontal(19));   // not yet a click
  ASSERT_TRUE(device_->scroll_horizontal(-40));  // -21 in all: one click left
  std::vector<std::uint8_t> pressed;
  for (const XEvent& e : recorder_->drain())
    if (e.type == XCB_BUTTON_PRESS) pressed.push_back(e.detail);
  // X reports the wheel as buttons: 3 is the right button, 4 a click up, 5 down and 6 left. A
  // click is worth 20 px, so 50 gives two and leaves 10, 10 more gives the third, and -20 gives
  // one up.
  EXPECT_EQ(pressed, (std::vector<std::uint8_t>{3, 5, 5, 5, 4, 6}));
}

TEST_F(DeviceTest, FollowsALayoutChangedWhileItRuns) {
  auto us_z = recorder_->keycode_of(XKB_KEY_z);
  ASSERT_TRUE(device_->key(U'z', true));  // the keymap is read now
  ASSERT_TRUE(device_->key(U'z', false));
  // Removes the events of the first z, which would otherwise be the press found below.
  recorder_->drain();
  // German keyboards swap Y and Z.
  ASSERT_EQ(std::system("setxkbmap -layout de"), 0);
  auto de_z = recorder_->keycode_of(XKB_KEY_z);
  ASSERT_TRUE(us_z && de_z);
  // Makes sure the layout really changed; with equal keycodes a Device using its old keymap would
  // pass too.
  ASSERT_NE(*us_z, *de_z);
  ASSERT_TRUE(device_->key(U'z', true));
  ASSERT_TRUE(device_->key(U'z', false));
  auto press = recorder_->next_of(XCB_KEY_PRESS);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->detail, *de_z);
}

}  // namespace
}  // namespace qm::input
