/*
 * Checks what forward_input sends to the remote computer for a frame of window events, comparing
 * whole message lists so that order counts as much as content. The helpers build the expected
 * messages, while Fixture keeps the held keys, the last clipboard text and the caught shortcuts
 * from one frame to the next. A test that calls frame more than once on the same Fixture therefore
 * depends on what the earlier frames left held or had already sent.
 */
#include "viewer/forward_input.hpp"

#include <gtest/gtest.h>

#include "tests/viewer/key_events.hpp"

namespace qm::viewer {
namespace {

using namespace testing::keys;
using Messages = std::vector<ViewerMessage>;

ViewerMessage in(InputEvent event) {
  return ViewerMessage::Input{std::move(event)};
}
ViewerMessage move_to(double x, double y) {
  return in(InputEvent::MouseMove{x, y});
}
ViewerMessage left(bool pressed) {
  return in(InputEvent::MouseButton{MouseButton::Left, pressed});
}
ViewerMessage scroll(double dx, double dy) {
  return in(InputEvent::MouseScroll{dx, dy});
}

constexpr int kShift = window::kShift, kCtrl = window::kCtrl, kSuper = window::kSuper;

struct Fixture {
  DeskInput desk;
  std::string last_clipboard;
  std::vector<Shortcut> caught;

  // The modifier state of the frame as a whole is `now`, apart from the state each event carries.
  // The picture spans 100 to 300 across and 100 to 200 down, so it is 200 by 100 and the window
  // point (150, 150) becomes (0.25, 0.5) on the remote.
  Forwarded frame(std::string_view os, const std::vector<window::Event>& events, int now = 0,
                  bool control = true) {
    ForwardContext context{control, true, os, draw::Rect{100, 100, 300, 200},
                           modifiers_of(static_cast<std::uint16_t>(now))};
    // Handing over `caught` also empties it, so a shortcut is delivered once, and what remains in
    // it shows whether forward_input asked for shortcuts at all.
    return forward_input(desk, context, events, last_clipboard,
                         [this] { return std::exchange(caught, {}); });
  }
};

TEST(ForwardInput, KeysWithTheirModifiersForEachRemoteSystem) {
  struct Case {
    const char* what;
    std::string os;
    std::vector<window::Event> events;
    Messages sent;
  };
  // In the copy and cut rows the C or X press and release come from the window's request; the key
  // down before it adds nothing. Ctrl+X for a Mac lets go of Control before pressing Meta, so the
  // remote never sees both held. Wheel signs flip on the way: a line counts 1, 20 points make one
  // line, a page counts 10, and a wheel of zero sends nothing.
  const Case cases[] = {
      {"Shift held while typing a",
       "linux",
       {modifier_down(kLeftShift, kShift), down('a', 4, kShift), up('a', 4, kShift),
        modifier_up(kLeftShift, 0)},
       {in(press("Shift")), in(press("A")), in(release("A")), in(release("Shift"))}},
      {"Command+C for Windows: Control",
       "windows",
       {modifier_down(kLeftSuper, kSuper), down('c', 6, kSuper), up('c', 6, kSuper),
        modifier_up(kLeftSuper, 0)},
       {in(press("Control")), in(press("C")), in(release("C")), in(release("Control"))}},
      {"Command+C for a Mac: Meta",
       "macos",
       {modifier_down(kLeftSuper, kSuper), down('c', 6, kSuper), up('c', 6, kSuper),
        modifier_up(kLeftSuper, 0)},
       {in(press("Meta")), in(press("C")), in(release("C")), in(release("Meta"))}},
      {"Ctrl+C copies once: the key the window reports with the copy is not sent",
       "windows",
       {modifier_down(kLeftCtrl, kCtrl), down('c', 6, kCtrl), window::CopyRequested{},
        up('c', 6, kCtrl), modifier_up(kLeftCtrl, 0)},
       {in(press("Control")), in(press("C")), in(release("C")), in(release("Control"))}},
      {"Ctrl+X for a Mac becomes Command+X",
       "macos",
       {modifier_down(kLeftCtrl, kCtrl), down('x', 27, kCtrl), window::CutRequested{}},
       {in(press("Control")), in(release("Control")), in(press("Meta")), in(press("X")),
        in(release("X")), in(release("Meta"))}},
      {"minus and quote by their own characters",
       "linux",
       {down('-', 45, 0), up('-', 45, 0), down('\'', 52, 0)},
       {in(press("-")), in(release("-")), in(press("'"))}},
      {"wheel units and signs",
       "linux",
       {window::Wheel{0, -1, window::WheelUnit::Line},
        window::Wheel{0, 20, window::WheelUnit::Point},
        window::Wheel{1, 0, window::WheelUnit::Page}, window::Wheel{0, 0, window::WheelUnit::Line}},
       {scroll(0, 1.0), scroll(0, -1.0), scroll(-10, 0)}},
      {"typed text and the back button are not forwarded",
       "linux",
       {window::TextTyped{"a"},
        window::PointerPressed{window::PointerButton::Back, true, 150, 150}},
       {}},
  };
  for (const Case& c : cases) {
    // A new Fixture for each row, so nothing held by one row reaches the next.
    Fixture f;
    EXPECT_EQ(f.frame(c.os, c.events).messages, c.sent) << c.what;
    // Only modifiers are checked, since the row with minus and quote ends with the quote key still
    // down.
    EXPECT_TRUE(f.desk.held_modifiers.empty()) << c.what;
  }
}

TEST(ForwardInput, CapturedCommandTabHoldsControlAndAltUntilCommandGoesUp) {
  Fixture f;
  f.caught = {{"Tab", kCommandOnly}};
  // There are no window events here; the messages come from the caught shortcut alone. Tab is
  // pressed and released at once, while the modifiers standing in for Command stay held on the
  // desk.
  EXPECT_EQ(
      f.frame("linux", {}, kSuper).messages,
      (Messages{in(press("Alt")), in(press("Control")), in(press("Tab")), in(release("Tab"))}));
  // Still held while Command is.
  EXPECT_EQ(f.frame("linux", {}, kSuper).messages, Messages{});
  EXPECT_EQ(f.frame("linux", {modifier_up(kLeftSuper, 0)}).messages,
            (Messages{in(release("Alt")), in(release("Control"))}));

  // On a Mac the same shortcut is Meta with Tab, and Shift comes along when held.
  Fixture mac;
  mac.caught = {{"Tab", {false, false, true, true, true}}};
  EXPECT_EQ(
      mac.frame("macos", {}, kSuper | kShift).messages,
      (Messages{in(press("Meta")), in(press("Shift")), in(press("Tab")), in(release("Tab"))}));
}

TEST(ForwardInput, PastesSendTheTextFirstOnlyWhenNewAndNotTooLong) {
  // The V key down sends nothing by itself. The paste request after it sends both press and
  // release, which lets the text go ahead of the key.
  const std::vector<window::Event> ctrl_v = {modifier_down(kLeftCtrl, kCtrl), down('v', 25, kCtrl)};
  auto paste = [&](std::string text) {
    auto events = ctrl_v;
    events.push_back(window::PasteRequested{std::move(text)});
    return events;
  };
  Fixture f;
  auto sent = f.frame("linux", paste("hello"), kCtrl);
  EXPECT_EQ(sent.messages, (Messages{in(press("Control")), ViewerMessage::Clipboard{"hello"},
                                     in(press("V")), in(release("V"))}));
  EXPECT_EQ(f.last_clipboard, "hello");
  EXPECT_FALSE(sent.hint);

  // The same text again: the remote has it already.
  EXPECT_EQ(f.frame("linux", paste("hello"), kCtrl).messages,
            (Messages{in(press("V")), in(release("V"))}));

  // Too long: neither the text nor the key, and the user is told.
  sent = f.frame("linux", paste(std::string(600'000, 'x')), kCtrl);
  EXPECT_EQ(sent.messages, Messages{});
  EXPECT_EQ(sent.hint, "That text is too long to paste across");
  // Refused text is not remembered, so this still names what the remote was last sent.
  EXPECT_EQ(f.last_clipboard, "hello");

  // Exactly at the limit it goes.
  const std::string longest(kMaxPasteBytes, 'y');
  sent = f.frame("linux", paste(longest), kCtrl);
  // The text, V down and V up. Control is still held from the first frame, as no event let it go,
  // so it is not pressed again.
  ASSERT_EQ(sent.messages.size(), 3u);
  EXPECT_EQ(sent.messages[0], ViewerMessage::Clipboard{longest});
}

TEST(ForwardInput, MouseInsideThePictureAndDragsReleasedOutsideIt) {
  Fixture f;
  // Builds a window event, and hides the key helper of the same name within this test.
  const auto press = [](window::PointerButton b, bool down, float x, float y) {
    return window::PointerPressed{b, down, x, y, 0};
  };
  // A button event inside the picture or ending a drag sends a move to its position first, which
  // is why the last move appears twice. The point (400, 50) works out as (1.5, -0.5) of the
  // picture and is clamped to (1, 0).
  EXPECT_EQ(
      f.frame("linux",
              {window::PointerMoved{50, 50},                       // outside: nothing
               press(window::PointerButton::Right, true, 50, 50),  // outside: ignored
               press(window::PointerButton::Right, false, 50, 50), window::PointerMoved{200, 150},
               press(window::PointerButton::Left, true, 150, 150),
               window::PointerMoved{400, 50},  // outside, but the button is held
               press(window::PointerButton::Left, false, 400, 50)})
          .messages,
      (Messages{move_to(0.5, 0.5), move_to(0.25, 0.5), left(true), move_to(1, 0), move_to(1, 0),
                left(false)}));
  EXPECT_TRUE(f.desk.held_buttons.empty());
}

TEST(ForwardInput, WithoutControlOnlyWhatIsHeldIsReleased) {
  Fixture f;
  // Sets up the state under test: Shift, A and the left button are all held when control is lost.
  f.frame("linux",
          {modifier_down(kLeftShift, kShift), down('a', 4, kShift),
           window::PointerPressed{window::PointerButton::Left, true, 150, 150, kShift}},
          kShift);
  f.caught = {{"Space", {false, true, false, false, false}}};
  // Shift is released although the window still reports it down, and the new B is not sent. No
  // move precedes the button's release.
  EXPECT_EQ(f.frame("linux", {down('b', 5, kShift)}, kShift, false).messages,
            (Messages{in(release("A")), in(release("Shift")), left(false)}));
  // Shortcuts wait for a frame that forwards.
  EXPECT_EQ(f.caught.size(), 1u);
}

}  // namespace
}  // namespace qm::viewer
