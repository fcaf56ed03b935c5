// The knock dialog in front of a real agent that holds a newcomer's knock on its own thread,
// driven frame by frame with a hand-moved clock.
#include <gtest/gtest.h>
#include <imgui.h>

#include <future>

#include "agent/agent.hpp"
#include "tests/agent/agent_fixture.hpp"
#include "tests/viewer/toolkit.hpp"
#include "viewer/pages/knock_dialog.hpp"

namespace qm::viewer {
namespace {

using agent::KnockAnswer;
using namespace std::chrono_literals;
using test::Feed;
using test::Toolkit;

const KnockTime kStart{std::chrono::hours(1)};

TEST(KnockGate, OpensOnlyAfterTheKnockHasShownForLongerThanTheGate) {
  KnockState state;
  state.follow(agent::KnockShown{"Desk", 7, false}, kStart);
  state.digits = "4";
  state.wrong = true;
  state.follow(agent::KnockShown{"Desk", 7, false}, kStart + 1s);  // the same knock
  EXPECT_EQ(state.digits, "4");
  struct Case {
    std::uint64_t id;
    KnockTime now;
    bool ready;
  };
  for (const Case& c : {Case{7, kStart, false}, Case{7, kStart + 1200ms, false},
                        Case{7, kStart + 1201ms, true}, Case{8, kStart + 5s, false}}) {
    EXPECT_EQ(state.ready(c.id, c.now), c.ready) << c.id << " after " << (c.now - kStart).count();
  }
  // Another knock starts over.
  state.follow(agent::KnockShown{"Other", 8, false}, kStart + 5s);
  EXPECT_EQ(state.digits, "");
  EXPECT_FALSE(state.wrong);
  EXPECT_FALSE(state.ready(8, kStart + 5s));
  state.follow(std::nullopt, kStart + 6s);
  EXPECT_FALSE(state.seen);
}

TEST(KnockButtons, AnswersForEachKindOfKnockAndWhatEnablesThem) {
  using Labels = std::vector<std::string>;
  const auto labels = [](bool guest, bool control) {
    Labels out;
    for (const auto& b : knock_buttons(guest, control)) out.push_back(b.label);
    return out;
  };
  EXPECT_EQ(labels(true, true),
            (Labels{"Let them watch", "Let them watch and control", "Don't let them in"}));
  EXPECT_EQ(labels(true, false), (Labels{"Let them watch", "Don't let them in"}));
  EXPECT_EQ(labels(false, false), (Labels{"It's mine, always let it in",
                                          "Only let it watch, this once", "Don't let it in"}));
  EXPECT_EQ(knock_buttons(false, true).front().answer, KnockAnswer::Always);
  struct Case {
    KnockAnswer answer;
    bool ready;
    std::string digits;
    bool enabled;
  };
  for (const Case& c :
       {Case{KnockAnswer::Refuse, false, "42", false}, Case{KnockAnswer::Refuse, true, "", true},
        Case{KnockAnswer::Watch, true, "4", false}, Case{KnockAnswer::Watch, true, "42", true},
        Case{KnockAnswer::Always, false, "42", false},
        Case{KnockAnswer::Control, true, "4x", false}}) {
    EXPECT_EQ(knock_button_enabled(c.answer, c.ready, c.digits), c.enabled)
        << static_cast<int>(c.answer) << " " << c.ready << " " << c.digits;
  }
}

// The owner's window: each frame follows the agent's knock and draws the dialog while one
// waits, as the window shell does.
class OwnerScreen {
 public:
  explicit OwnerScreen(agent::Agent& agent) : agent_(agent) {}

  window::Record frame(Feed feed = {}) {
    record = kit_.frame(feed, [&](draw::Ui& ui) {
      const auto knock = agent_.knocking();
      state.follow(knock, now);
      if (knock) knock_dialog(ui, *knock, knock->name, state, agent_, now);
    });
    return record;
  }
  void type(const std::string& text) {
    for (char c : text) {
      Feed feed;
      feed.typed = std::string(1, c);
      frame(feed);
    }
  }
  // Presses and releases the pointer over the item with this label. The card is centred
  // and grows with its content a frame late, so the frames before settle its place.
  void click(const std::string& label) {
    frame();
    frame();
    const auto* item = record.find(label);
    ASSERT_TRUE(item) << label;
    const ImVec2 at(item->x + item->width / 2, item->y + item->height / 2);
    frame(Feed{1 / 60.f, at});
    frame(Feed{1 / 60.f, at, true});
    frame(Feed{1 / 60.f, at});
  }
  // Whether the item with this label takes input; nothing when it is not shown.
  std::optional<bool> enabled(const std::string& label) const {
    const auto* item = record.find(label);
    if (!item) return std::nullopt;
    return item->enabled;
  }

  KnockTime now = kStart;
  KnockState state;
  window::Record record;

 private:
  Toolkit kit_;
  agent::Agent& agent_;
};

constexpr const char* kBoxes = "Number on the other screen";

std::future<Result<Credential>> knock(agent::Agent& agent, bool guest) {
  return std::async(std::launch::async, [&agent, guest] {
    return agent.wait_for_answer("Ivo's MacBook", guest, "42");
  });
}

// Turns away a knock left waiting when a test ends early, so that the newcomer's thread,
// which the agent's hand-moved clock never times out, ends.
struct TurnAwayOnExit {
  agent::Agent& agent;
  ~TurnAwayOnExit() {
    if (auto knock = agent.knocking()) agent.answer_knock(knock->id, KnockAnswer::Refuse, "");
  }
};

TEST(KnockDialog, DisabledForTheGateThenWrongNumbersEmptyTheBoxesAndTheThirdTurnsItAway) {
  testing::AgentSetup setup;
  auto agent = setup.start();
  auto waiting = knock(*agent, false);
  TurnAwayOnExit guard{*agent};
  testing::wait_for_knock(*agent);
  OwnerScreen screen(*agent);
  screen.frame();
  screen.now += 1100ms;
  screen.frame();
  ASSERT_TRUE(screen.record.find("Ivo's MacBook wants to join"));
  for (const char* label :
       {kBoxes, "It's mine, always let it in", "Only let it watch, this once", "Don't let it in"}) {
    EXPECT_EQ(screen.enabled(label), false) << label;
  }
  screen.now += 200ms;
  screen.frame();
  screen.frame();
  EXPECT_EQ(screen.enabled(kBoxes), true);
  EXPECT_EQ(screen.enabled("Don't let it in"), true);
  EXPECT_EQ(screen.enabled("It's mine, always let it in"), false);
  screen.type("2x4");
  EXPECT_EQ(screen.state.digits, "24");
  EXPECT_EQ(screen.enabled("It's mine, always let it in"), true);

  const std::string retry = "That isn't the number. Look at the other screen again";
  for (int wrong = 1; wrong <= 2; ++wrong) {
    SCOPED_TRACE(wrong);
    screen.click("It's mine, always let it in");
    screen.frame();
    EXPECT_EQ(screen.state.digits, "");
    EXPECT_TRUE(screen.record.find(retry));
    EXPECT_TRUE(agent->knocking());
    // The boxes take the keyboard again from a click; typing hides the retry line.
    screen.click(kBoxes);
    screen.type("1");
    EXPECT_FALSE(screen.record.find(retry));
    screen.type("3");
    EXPECT_EQ(screen.state.digits, "13");
  }
  screen.click("It's mine, always let it in");
  screen.frame();
  EXPECT_FALSE(agent->knocking());
  EXPECT_FALSE(screen.record.find("Ivo's MacBook wants to join"));
  EXPECT_FALSE(waiting.get());
}

TEST(KnockDialog, RightNumberLetsInAndTurningAwayNeedsNoDigitsButWaitsForTheGate) {
  testing::AgentSetup setup;
  auto agent = setup.start();
  {
    auto waiting = knock(*agent, false);
    TurnAwayOnExit guard{*agent};
    testing::wait_for_knock(*agent);
    OwnerScreen screen(*agent);
    screen.frame();
    screen.now += 1300ms;
    screen.frame();
    screen.frame();
    screen.type("42");
    screen.click("Only let it watch, this once");
    screen.frame();
    EXPECT_FALSE(screen.record.find("Ivo's MacBook wants to join"));
    auto credential = waiting.get();
    ASSERT_TRUE(credential);
    EXPECT_FALSE(agent->may_control(credential->id));
  }
  {
    auto waiting = knock(*agent, false);
    TurnAwayOnExit guard{*agent};
    testing::wait_for_knock(*agent);
    OwnerScreen screen(*agent);
    screen.frame();
    screen.click("Don't let it in");  // before the gate: nothing happens
    EXPECT_TRUE(agent->knocking());
    screen.now += 1300ms;
    screen.frame();
    EXPECT_EQ(screen.enabled("Don't let it in"), true);
    screen.click("Don't let it in");
    screen.frame();
    EXPECT_FALSE(agent->knocking());
    EXPECT_FALSE(waiting.get());
  }
}

TEST(KnockDialog, GuestOfAComputerThatAllowsNoControlIsOfferedOnlyWatching) {
  testing::AgentSetup setup;
  auto agent = setup.start();
  ASSERT_TRUE(agent->set_control_allowed(false));
  auto waiting = knock(*agent, true);
  TurnAwayOnExit guard{*agent};
  testing::wait_for_knock(*agent);
  OwnerScreen screen(*agent);
  screen.frame();
  screen.frame();  // the card takes the size of its content from the first frame on
  EXPECT_TRUE(screen.record.find("Let them watch"));
  EXPECT_FALSE(screen.record.find("Let them watch and control"));
  EXPECT_TRUE(screen.record.find("Don't let them in"));
  EXPECT_TRUE(agent->answer_knock(agent->knocking()->id, KnockAnswer::Refuse, ""));
  // A knock the agent no longer reports disappears without an answer from the window.
  screen.frame();
  EXPECT_FALSE(screen.record.find("Let them watch"));
  EXPECT_FALSE(screen.state.seen);
  EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace qm::viewer
