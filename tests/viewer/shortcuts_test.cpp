/*
 * Feeds made-up key events to the shortcut table and the tap callback, then checks which
 * combinations get a name, which are swallowed and which wait in the queue. The callback returns
 * true when it keeps a key, and take_shortcuts empties the queue. Capture and the queue belong to
 * no object, so they outlive a test and the fixture stops the tap around each one.
 */
#include "viewer/shortcuts.hpp"

#include <gtest/gtest.h>

#include "tests/viewer/key_events.hpp"

namespace qm::viewer {
namespace {

using namespace testing::keys;

constexpr int kShift = window::kShift, kCtrl = window::kCtrl, kAlt = window::kAlt,
              kSuper = window::kSuper;
constexpr std::int32_t kTab = 43, kSpace = 44, kBacktick = 53, kLeft = 80, kUp = 82;

// The same number goes in as logical and physical key, so these tests can't tell which of the two
// is looked up.
window::KeyEvent key(std::int32_t usage, int modifiers, bool pressed = true) {
  return std::get<window::KeyEvent>(pressed ? down(usage, usage, modifiers)
                                            : up(usage, usage, modifiers));
}

class Shortcuts : public ::testing::Test {
 protected:
  // Also stopped beforehand, because the capture test starts by expecting a refusal; the last test
  // here ends with capture still on.
  void SetUp() override { stop_key_tap(); }
  void TearDown() override { stop_key_tap(); }
};

TEST_F(Shortcuts, TableMatchesCtrlAltSuperExactlyAndIgnoresShift) {
  struct Case {
    std::int32_t usage;
    int modifiers;
    std::optional<std::string_view> name;
  };
  // Super+Tab keeps its name with Shift added and loses it with Alt. Space has a name with Ctrl or
  // Super alone, but not with both.
  const Case cases[] = {
      {kTab, kSuper, "Tab"},
      {kTab, kSuper | kShift, "Tab"},
      {kTab, kSuper | kAlt, std::nullopt},
      {kTab, kCtrl, std::nullopt},
      {kTab, kAlt, std::nullopt},
      {kSpace, kCtrl, "Space"},
      {kSpace, kSuper, "Space"},
      {kSpace, kCtrl | kSuper, std::nullopt},
      {kBacktick, kSuper, "`"},
      {kLeft, kCtrl, "Left"},
      {kUp, kCtrl | kShift, "Up"},
      {kLeft, kSuper, std::nullopt},
      {kLeft, kCtrl | kAlt, std::nullopt},
      {4, kSuper, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortcut_combo(key(c.usage, c.modifiers)), c.name)
        << c.usage << " with " << c.modifiers;
  }
}

TEST_F(Shortcuts, CaughtOnlyWhileCaptureIsOnWithTheirModifiers) {
  EXPECT_FALSE(shortcut_tap_callback(key(kTab, kSuper)));
  set_capture(true);
  EXPECT_TRUE(shortcut_tap_callback(key(kTab, kSuper | kShift)));
  EXPECT_TRUE(shortcut_tap_callback(key(kTab, kSuper | kShift, false)));  // swallowed, not queued
  EXPECT_TRUE(shortcut_tap_callback(key(kSpace, kCtrl)));
  EXPECT_TRUE(shortcut_tap_callback(key(kSpace, kSuper)));
  EXPECT_FALSE(shortcut_tap_callback(key(kTab, kSuper | kAlt)));
  // Four events were swallowed but three are listed: the release of Tab adds no entry.
  EXPECT_EQ(take_shortcuts(), (std::vector<Shortcut>{
                                  {"Tab", {false, false, true, true, true}},
                                  {"Space", {false, true, false, false, false}},
                                  {"Space", kCommandOnly},
                              }));
  EXPECT_TRUE(take_shortcuts().empty());
  set_capture(false);
  EXPECT_FALSE(shortcut_tap_callback(key(kTab, kSuper)));
}

TEST_F(Shortcuts, PastTwentyOneWaitingTheCombinationGoesOn) {
  set_capture(true);
  int taken = 0;
  // Each bool counts as 0 or 1, so 25 presses add up to 21 and the last four are passed on.
  for (int i = 0; i < 25; ++i) taken += shortcut_tap_callback(key(kTab, kSuper));
  EXPECT_EQ(taken, kMaxQueuedShortcuts);
  EXPECT_EQ(take_shortcuts().size(), 21u);
  // Taking them makes room again.
  EXPECT_TRUE(shortcut_tap_callback(key(kTab, kSuper)));
  EXPECT_EQ(take_shortcuts().size(), 1u);
}

}  // namespace
}  // namespace qm::viewer
