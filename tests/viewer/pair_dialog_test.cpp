// The pairing dialog and its thread: which computers a code is tried on, through a pairing
// function of the test's, and the dialog in the window against that function and against a
// real agent whose owner must let the viewer in.
#include <gtest/gtest.h>
#include <imgui.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "client/relay/relay.hpp"

#include "tests/agent/agent_fixture.hpp"
#include "tests/viewer/app_fixture.hpp"
#include "tests/viewer/app_window.hpp"
#include "tools/private_services.hpp"
#include "tools/relay/test_relay.hpp"
#include "viewer/pages/pair_demo.hpp"
#include "viewer/pages/pair_flow.hpp"

namespace qm::viewer {
namespace {

using connection::PairTarget;
using namespace std::chrono_literals;

std::string where(const PairTarget& target) {
  if (const auto* at = std::get_if<PairTarget::Address>(&target.value)) {
    return at->address.to_string();
  }
  return "relay " + std::get<PairTarget::Relay>(target.value).room;
}

// A pairing function that answers from a table, keyed by where it is aimed, and can be held
// until the test lets it finish. Shared with the threads it runs on, which may outlive a test.
struct FakePairing {
  // A default Answer is a success under the name "Paired". A target missing from the table is
  // different: it fails with "Can't reach".
  struct Answer {
    std::string error;  // empty: success
    std::string name = "Paired";
    std::optional<std::string> number;
  };
  // Guards the fields below, which the pairing thread and the test both use. Tests fill them
  // without it only before a pairing starts, and read them without it only after pair_outcome has
  // returned.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Answer> answers;
  std::vector<std::string> calls;  // "<where> <code> <viewer name>"
  // While true, a call records itself and gives its number, then waits before returning its
  // result.
  bool hold = false;

  // The returned function holds its own shared pointer, so the fake stays alive for a thread still
  // inside it after the dialog or the test is gone.
  static PairFunction function(std::shared_ptr<FakePairing> fake) {
    return [fake](const PairTarget& target, std::string_view code, std::string_view name,
                  const std::function<void(const std::string&)>& on_number)
               -> Result<connection::PairResult> {
      std::unique_lock lock(fake->mutex);
      const std::string at = where(target);
      fake->calls.push_back(at + " " + std::string(code) + " " + std::string(name));
      fake->changed.notify_all();
      // The count comes first because operator[] alone would insert a default Answer, which means
      // success. The answer is copied, so a test that changes the table during the wait below
      // doesn't alter a call already under way.
      const Answer answer = fake->answers.count(at) ? fake->answers[at] : Answer{"Can't reach"};
      // Given before the wait, so a test can see the number on screen while the pairing is still
      // open.
      if (answer.number) on_number(*answer.number);
      // Waiting gives up the mutex, which lets call_count() and release() in. After 20 seconds the
      // call goes on even if still held, so a test that stops early doesn't leave the thread
      // waiting for good.
      fake->changed.wait_for(lock, 20s, [&] { return !fake->hold; });
      // The inner cause is there so that a test fails if more than the outermost message is shown.
      if (!answer.error.empty()) return Error(answer.error, Error("a cause not to show"));
      connection::PairResult result;
      result.hello = Hello{PROTOCOL_VERSION, answer.name, "macos"};
      // Carries the target, so a test can tell from a saved credential which attempt it came from.
      result.credential.id = "cred " + at;
      if (std::holds_alternative<PairTarget::Relay>(target.value)) result.answer = "relay-id-7";
      return result;
    };
  }
  // Frees the calls now waiting and later ones too: hold stays false until a test sets it again.
  void release() {
    std::scoped_lock lock(mutex);
    hold = false;
    changed.notify_all();
  }
  std::size_t call_count() {
    std::scoped_lock lock(mutex);
    return calls.size();
  }
};

using testing::AppWindow;

// The ip must be a plain address, as the parsed result is used unchecked. The port is the one the
// viewer assumes when none is typed.
Nearby nearby(std::string id, std::string ip) {
  return Nearby{std::move(id), "Computer " + ip, "linux", *SocketAddress::parse(ip + ":47800")};
}

// Each row gives what the dialog knows and the exact calls that must follow, in order. A typed
// address is used alone, even with a computer nearby. Another network splits the code into room
// "K7PM" and code "3XQD". Otherwise the candidates are tried in turn until one accepts, so the
// third of three isn't called when the second does. A lone candidate that fails is tried again
// through its relay identity if it has one.
TEST(PairRules, WhichComputersACodeIsTriedOnAndWhatIsShownWhenNoneTakesIt) {
  struct Case {
    std::string name;
    std::vector<Nearby> candidates;
    std::optional<std::string> address;
    std::optional<std::string> relay_id;
    bool another = false;
    std::map<std::string, FakePairing::Answer> answers;
    std::vector<std::string> calls;
    std::string error;  // empty: success
    // Set only when the candidate that accepted has an id; the unnamed one in the last row and
    // typed addresses leave it empty.
    std::optional<std::string> machine_id;
    std::string saved_at;
  };
  const FakePairing::Answer ok{};
  // Seen from any one candidate, this is the error shown. Wrong codes from several candidates are
  // summed up as kNoneAccepted instead, while a lone candidate's own error is passed on.
  const FakePairing::Answer refused{kRefused};
  const FakePairing::Answer wrong{"That code isn't right"};
  const std::vector<Case> cases{
      {"no candidate", {}, {}, {}, false, {}, {}, kNoneSharing},
      {"address without port",
       {nearby("n1", "10.0.0.1")},
       "192.168.1.20",
       {},
       false,
       {{"192.168.1.20:47800", ok}},
       {"192.168.1.20:47800 K7PM3XQD Me"},
       "",
       std::nullopt,
       "192.168.1.20:47800"},
      {"address with port",
       {},
       "10.0.0.5:9000",
       {},
       false,
       {{"10.0.0.5:9000", ok}},
       {"10.0.0.5:9000 K7PM3XQD Me"},
       "",
       std::nullopt,
       "10.0.0.5:9000"},
      {"IPv6 without brackets",
       {},
       "fe80::1",
       {},
       false,
       {},
       {},
       "That address doesn't look right"},
      {"another network",
       {},
       {},
       {},
       true,
       {{"relay K7PM", ok}},
       {"relay K7PM 3XQD Me"},
       "",
       std::nullopt,
       "0.0.0.0:0"},
      {"one candidate, then its relay identity",
       {nearby("n1", "10.0.0.1")},
       {},
       "relay-n1",
       false,
       {{"relay relay-n1", ok}},
       {"10.0.0.1:47800 K7PM3XQD Me", "relay relay-n1 K7PM3XQD Me"},
       "",
       "n1",
       "0.0.0.0:0"},
      {"one candidate, no relay",
       {nearby("n1", "10.0.0.1")},
       {},
       {},
       false,
       {},
       {"10.0.0.1:47800 K7PM3XQD Me"},
       "Can't reach"},
      {"a refusal outranks another code",
       {nearby("n1", "10.0.0.1"), nearby("n2", "10.0.0.2")},
       {},
       {},
       false,
       {{"10.0.0.1:47800", refused}, {"10.0.0.2:47800", wrong}},
       {"10.0.0.1:47800 K7PM3XQD Me", "10.0.0.2:47800 K7PM3XQD Me"},
       kRefused},
      {"none accepted",
       {nearby("n1", "10.0.0.1"), nearby("n2", "10.0.0.2")},
       {},
       {},
       false,
       {{"10.0.0.1:47800", wrong}},
       {"10.0.0.1:47800 K7PM3XQD Me", "10.0.0.2:47800 K7PM3XQD Me"},
       kNoneAccepted},
      {"the second of three",
       {nearby("n1", "10.0.0.1"), nearby("", "10.0.0.2"), nearby("n3", "10.0.0.3")},
       {},
       {},
       false,
       {{"10.0.0.2:47800", ok}},
       {"10.0.0.1:47800 K7PM3XQD Me", "10.0.0.2:47800 K7PM3XQD Me"},
       "",
       std::nullopt,
       "10.0.0.2:47800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakePairing>();
    fake->answers = c.answers;
    PairRequest request;
    request.code = "K7PM3XQD";
    request.candidates = c.candidates;
    request.address = c.address;
    request.relay_id = c.relay_id;
    request.another = c.another;
    request.number = std::make_shared<NumberSlot>();
    request.pair = FakePairing::function(fake);
    request.viewer_name = "Me";
    // Runs to its end before returning, so the calls can be compared without the lock.
    const PairOutcome outcome = pair_outcome(request);
    EXPECT_EQ(fake->calls, c.calls);
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), c.error) << "the outermost message alone";
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->name, "Paired");
    EXPECT_EQ(outcome->machine_id, c.machine_id);
    EXPECT_EQ(outcome->addr.to_string(), c.saved_at);
    // A relay id comes with exactly those rows that save no address.
    EXPECT_EQ(outcome->relay_id.has_value(), c.saved_at == "0.0.0.0:0");
    // The outcome leaves the colour open; an entry being replaced keeps its own, as the test of
    // pairing again shows.
    EXPECT_FALSE(outcome->color);
  }
}

// An explicit index wins over matching ids, but one past the end gives no place, even when an id
// matches. Without an index, either the machine id or the relay id is enough: "m-z" with "r-b"
// still finds entry 1.
TEST(PairRules, APairedComputerTakesThePlaceOfTheEntryItIs) {
  // The third entry has neither id. It must not match a paired computer that also has none, which
  // is the row expecting no place.
  std::vector<Machine> machines(3);
  machines[0].saved.machine_id = "m-a";
  machines[1].saved.relay_id = "r-b";
  const auto paired = [](std::optional<std::string> id, std::optional<std::string> relay) {
    SavedMachine s;
    s.machine_id = std::move(id);
    s.relay_id = std::move(relay);
    return s;
  };
  struct Case {
    SavedMachine paired;
    std::optional<std::size_t> replace;
    std::optional<std::size_t> place;
  };
  for (const Case& c : {Case{paired("m-a", {}), {}, 0}, Case{paired({}, "r-b"), {}, 1},
                        Case{paired("m-z", "r-b"), {}, 1}, Case{paired({}, {}), {}, {}},
                        Case{paired("m-a", {}), 2, 2}, Case{paired("m-a", {}), 7, {}}}) {
    // In a failure message 99 means that no index was given.
    EXPECT_EQ(paired_place(machines, c.paired, c.replace), c.place)
        << c.paired.machine_id.value_or("-") << " " << c.replace.value_or(99);
  }
}

TEST(PairDialog, TheEighthCharacterStartsAndEscapeWhileConnectingKeepsTheListAsItWas) {
  auto fake = std::make_shared<FakePairing>();
  // Keeps the pairing open, so that Escape comes while it is under way.
  fake->hold = true;
  fake->answers["10.0.0.1:47800"] = {};
  AppWindow w(FakePairing::function(fake));
  w.fixture.nearby = {nearby("n1", "10.0.0.1")};
  open_join_dialog(*w.app);
  w.frame();
  w.frame();
  EXPECT_TRUE(w.shows("Join a computer"));
  EXPECT_TRUE(w.shows("Use an address"));
  EXPECT_FALSE(w.shows("Another network")) << "no relay";
  EXPECT_FALSE(w.shown.find("Join")->enabled);
  // Small letters are raised and the hyphen dropped, which leaves seven characters, one short of a
  // start.
  w.type("k7pm-3xq");
  EXPECT_EQ(w.app->pair_dialog->code, "K7PM3XQ");
  EXPECT_FALSE(w.app->pair_dialog->pairing());
  w.type("d");
  ASSERT_TRUE(w.app->pair_dialog->pairing()) << "completing the code starts at once";
  // The pairing runs on its own thread, so the test waits until the fake has been called before it
  // looks at the dialog.
  ASSERT_TRUE(qm::testing::eventually([&] { return fake->call_count() == 1; }));
  w.frame();
  EXPECT_TRUE(w.shows("Connecting"));
  EXPECT_FALSE(w.shows("Join")) << "no buttons while pairing";
  const std::string before = w.fixture.read_machines();

  w.press(ImGuiKey_Escape);
  EXPECT_FALSE(w.app->pair_dialog);
  // The abandoned pairing now ends in success, the case where a late result could still add a
  // computer.
  fake->release();
  // Nothing signals that a result was ignored, so the thread gets time to finish and the window a
  // few frames in which it could have taken the result.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 3; ++i) w.frame();
  EXPECT_TRUE(w.app->machines.empty());
  EXPECT_EQ(w.fixture.read_machines(), before);
}

TEST(PairDialog, AnAddressNeedsJoinAndASecondStartNeverShowsTheFirstNumber) {
  auto fake = std::make_shared<FakePairing>();
  // Error, name and number: this attempt shows "11" and then fails.
  fake->answers["10.0.0.9:47800"] = {"That code isn't right", "Paired", "11"};
  fake->hold = true;
  AppWindow w(FakePairing::function(fake));
  open_join_dialog(*w.app);
  w.frame();
  w.click("Use an address");
  EXPECT_TRUE(w.shows("Its address, as in the link it shows"));
  w.type("K7PM3XQD");
  EXPECT_FALSE(w.app->pair_dialog->pairing()) << "no address yet";
  // The empty address field shows this example, and clicking it moves the typing there.
  w.click("192.168.1.20");
  w.type(" 10.0.0.9 ");
  EXPECT_FALSE(w.app->pair_dialog->pairing()) << "the address needs Join";
  w.click("Join");
  ASSERT_TRUE(w.app->pair_dialog->pairing());
  // The card grows to the number a frame later.
  ASSERT_TRUE(w.until([&] { return w.shows("Type this number on the other computer"); }));
  EXPECT_TRUE(w.shows("11"));
  fake->release();
  ASSERT_TRUE(w.until([&] { return w.shows("That code isn't right"); }));
  EXPECT_EQ(w.app->pair_dialog->code, "K7PM3XQD") << "the code stays as typed";

  // Again, now held before any number: the first start's number is gone with its slot.
  {
    // The window and its threads are live by now, so the table is changed under the lock.
    // release() cleared hold, and it has to be set again before the second start.
    std::scoped_lock lock(fake->mutex);
    fake->hold = true;
    fake->answers["10.0.0.9:47800"] = {"That code isn't right"};
  }
  w.press(ImGuiKey_Enter);
  ASSERT_TRUE(w.app->pair_dialog->pairing());
  // The first start made one call, so a count of two means the second is now inside the fake and
  // held there.
  ASSERT_TRUE(qm::testing::eventually([&] { return fake->call_count() == 2; }));
  w.frame();
  EXPECT_TRUE(w.shows("Connecting"));
  EXPECT_FALSE(w.shows("11"));
  EXPECT_FALSE(w.shows("That code isn't right")) << "a start clears the error";
  fake->release();
  ASSERT_TRUE(w.until([&] { return w.shows("That code isn't right"); }));
}

TEST(PairDialog, PairingAgainReplacesTheEntryAndKeepsItsColour) {
  auto fake = std::make_shared<FakePairing>();
  // The empty error means success, and the new name shows whether the entry was really updated.
  fake->answers["10.0.0.7:47800"] = {"", "Office renamed"};
  SavedMachine a = testing::AppFixture::machine("A");
  a.machine_id = "m-a";
  a.color = 4;
  SavedMachine b = testing::AppFixture::machine("B");
  // Gives B an address of its own, so that the fake can answer differently for the two computers.
  b.addr = *SocketAddress::parse("10.0.0.8:47800");
  AppWindow w(FakePairing::function(fake), {a, b});
  // The link's shared state gets A's address, the one the fake has an answer for.
  w.app->machines[0].link->guarded().shared.addr = a.addr;
  w.app->begin_pair_again(0);
  w.frame();
  w.frame();
  EXPECT_TRUE(w.shows("Pair with A"));
  EXPECT_FALSE(w.shows("Use an address")) << "a dialog with a target has no routes";
  w.type("K7PM3XQD");
  // The dialog closes by itself only on success; an error would leave it open and end the wait in
  // a failure.
  ASSERT_TRUE(w.until([&] { return !w.app->pair_dialog; }));
  ASSERT_EQ(w.app->machines.size(), 2u);
  const SavedMachine& now = w.app->machines[0].saved;
  EXPECT_EQ(now.name, "Office renamed");
  EXPECT_EQ(now.color, 4u);
  EXPECT_EQ(now.machine_id, "m-a");
  // The credential is the new one from this pairing, while the machine id and colour carry over
  // from the old entry.
  EXPECT_EQ(now.credential.id, "cred 10.0.0.7:47800");
  EXPECT_EQ(w.app->machines[1].saved.name, "B");
  EXPECT_NE(w.fixture.read_machines().find("Office renamed"), std::string::npos);

  // Aimed at a computer that is saved already under its machine id: that entry is replaced.
  const draw::Colour b_colour = accent(w.app->machines[1].saved.color);
  {
    std::scoped_lock lock(fake->mutex);
    fake->answers["10.0.0.8:47800"] = {"", "B again"};
  }
  // With no index to replace, this id is what ties the nearby computer to entry 1 rather than
  // adding a third.
  w.app->machines[1].saved.machine_id = "m-b";
  open_pair_with(*w.app, Nearby{"m-b", "B", "linux", b.addr});
  w.frame();
  w.type("K7PM3XQD");
  ASSERT_TRUE(w.until([&] { return !w.app->pair_dialog; }));
  ASSERT_EQ(w.app->machines.size(), 2u);
  EXPECT_EQ(w.app->machines[1].saved.name, "B again");
  EXPECT_EQ(accent(w.app->machines[1].saved.color), b_colour);
}

TEST(PairDialog, PairsWithARealAgentWhoseOwnerTypesTheNumber) {
  qm::testing::AgentSetup setup;
  auto agent = setup.start(true);
  // With the door closed, a right code isn't enough: the owner has to answer the knock.
  agent->set_open_door(false);
  AppWindow w;  // the real pairing
  open_pair_with(*w.app,
                 Nearby{"", "Shared", "linux", SocketAddress::v4({127, 0, 0, 1}, agent->port())});
  w.frame();
  w.frame();
  // A letter outside the code alphabet is refused before anything is sent.
  w.type("K7PM3XQO");
  // The full length starts the pairing as usual, and it must then end by itself with an error and
  // no knock at the agent.
  ASSERT_TRUE(w.until([&] { return !w.app->pair_dialog->pairing(); }));
  EXPECT_FALSE(w.app->pair_dialog->error.empty());
  EXPECT_FALSE(agent->knocking());

  w.app->pair_dialog->code.clear();
  w.frame();  // the boxes take the emptied code
  w.type(agent->code());
  ASSERT_TRUE(w.app->pair_dialog && w.app->pair_dialog->pairing())
      << agent->code() << " typed as " << w.app->pair_dialog->code << " "
      << w.app->pair_dialog->error;
  // A knock's id is never 0 here; 0 means that none came in time.
  const std::uint64_t knock = qm::testing::wait_for_knock(*agent);
  ASSERT_NE(knock, 0u);
  std::optional<std::string> number;
  // The number reaches the slot from the pairing thread, so frames keep running until it can be
  // read.
  ASSERT_TRUE(
      w.until([&] { return (number = w.app->pair_dialog->number_slot->read()).has_value(); }));
  w.frame();
  EXPECT_TRUE(w.shows(*number));
  // The owner's part: the agent accepts the knock with the very number the viewer shows.
  EXPECT_TRUE(agent->answer_knock(knock, agent::KnockAnswer::Always, *number));
  ASSERT_TRUE(w.until([&] { return !w.app->pair_dialog; }));
  ASSERT_EQ(w.app->machines.size(), 1u);
  EXPECT_EQ(w.app->machines[0].saved.name, "Shared");
  EXPECT_EQ(w.app->machines[0].saved.addr.port(), agent->port());
  // The first computer paired also completes the setup.
  EXPECT_EQ(w.app->setup, Setup::Done);
  agent->stop();
}

TEST(PairDialog, AnotherNetworkPairsThroughTheRelayWithTheLongerCode) {
  qm::testing::TestRelay relay;
  // Set before the agent and the window are made, so that both use the test's relay.
  qm::testing::ScopedEnv at_relay(relay::ADDRESS_VARIABLE, relay.address());
  qm::testing::AgentSetup setup;
  auto agent = setup.start(true);
  agent->set_open_door(false);
  ASSERT_TRUE(agent->set_outside_allowed(true));
  std::optional<std::string> outside;
  // The longer code isn't there as soon as outside access is allowed, so the test polls for it.
  ASSERT_TRUE(
      qm::testing::eventually([&] { return (outside = agent->outside_code()).has_value(); }));

  // The last argument gives the window a relay; without one "Another network" isn't offered.
  AppWindow w({}, {}, ImVec2(800, 600), true);
  open_join_dialog(*w.app);
  w.frame();
  w.click("Another network");
  EXPECT_TRUE(w.shows("Type the longer code for other networks, shown on that computer."));
  EXPECT_TRUE(w.shows("Use an address"));
  EXPECT_TRUE(w.shows("This network"));
  w.type(*outside);  // room, then the pairing code
  ASSERT_TRUE(w.app->pair_dialog && w.app->pair_dialog->pairing()) << *outside;
  const std::uint64_t knock = qm::testing::wait_for_knock(*agent);
  ASSERT_NE(knock, 0u);
  std::optional<std::string> number;
  ASSERT_TRUE(
      w.until([&] { return (number = w.app->pair_dialog->number_slot->read()).has_value(); }));
  EXPECT_TRUE(agent->answer_knock(knock, agent::KnockAnswer::Always, *number));
  ASSERT_TRUE(w.until([&] { return !w.app->pair_dialog; }));
  ASSERT_EQ(w.app->machines.size(), 1u);
  const SavedMachine& saved = w.app->machines[0].saved;
  // No direct address is saved, so the relay id below is what the entry has for reaching the agent
  // again.
  EXPECT_EQ(saved.addr.to_string(), "0.0.0.0:0");
  ASSERT_TRUE(saved.relay_id);
  EXPECT_EQ(saved.relay_id, agent->relay_id());
  agent->stop();
}

TEST(PairDialog, TheDemoNewcomerKnocksUnderItsName) {
  qm::testing::AgentSetup setup;
  auto agent = setup.start(true);
  agent->set_open_door(false);
  start_demo_newcomer(SocketAddress::v4({127, 0, 0, 1}, agent->port()), agent->code());
  // The newcomer knocks in the background, and knocking() has nothing to read until the knock
  // arrives.
  ASSERT_NE(qm::testing::wait_for_knock(*agent), 0u);
  EXPECT_EQ(agent->knocking()->name, kDemoNewcomerName);
  // A refusal needs no number, and it settles the knock before the agent stops.
  agent->answer_knock(agent->knocking()->id, agent::KnockAnswer::Refuse, "");
  agent->stop();
}

}  // namespace
}  // namespace qm::viewer
