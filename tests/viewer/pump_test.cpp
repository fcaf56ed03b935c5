/*
 * Drives the app one frame at a time against fake links and screens. A test calls start to save
 * some computers and build the app on them, puts what an agent would have sent into a link's
 * shared state, calls tick, and reads the result from the fixture's log, its recorded clipboard
 * and wake calls, or the app's machines. Time comes from the fixture's own clock value, so seconds
 * of waking pass without any sleep.
 */
#include <gtest/gtest.h>

#include "platform/net/socket.hpp"
#include "tests/viewer/app_fixture.hpp"

namespace qm::viewer {
namespace {

using connection::Status;
using testing::AppFixture;
using testing::FakeLink;

// One strip of `rows` rows, every pixel B, G, R, A = 1, 2, 3, 4 plus the row's number.
connection::Picture strip(std::uint64_t y, std::uint64_t width, std::uint64_t rows) {
  auto bytes = std::make_shared<Bytes>(width * rows * 4);
  // The number added is the strip's first row, so the rows of a taller strip are alike. A strip at
  // row 1 holds 2, 3, 4, 5 in every pixel.
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    (*bytes)[i] = static_cast<std::uint8_t>(i % 4 + 1 + y);
  }
  return connection::Picture{bytes, y, width, rows, 0};
}

struct PumpTest : ::testing::Test {
  AppFixture f;
  std::unique_ptr<ViewerApp> app;
  // Stands still between ticks unless a test moves it.
  Clock::time_point now = Clock::now();

  // make takes no arguments, so the saved file is the way these computers reach the app, and it
  // has to be written first.
  void start(std::size_t computers) {
    Saved saved;
    for (std::size_t i = 0; i < computers; ++i) {
      saved.machines.push_back(AppFixture::machine("computer " + std::to_string(i)));
    }
    ASSERT_TRUE(save_machines(f.folder(), saved));
    auto made = f.make();
    ASSERT_TRUE(made) << made.error().text();
    app = std::move(*made);
  }
  FakeLink& link(std::size_t i) { return *f.links.at(i); }
  void set_status(std::size_t i, Status status) { link(i).shared().status = status; }
  // The width is that of the whole content area; a computer in a split gets its share of it.
  void tick(double width = 1000) {
    FrameFacts facts;
    facts.content_width = width;
    facts.now = now;
    app->tick(f.screens, facts);
  }
};

TEST_F(PumpTest, UpdatesAreWrittenInOrderEachAcknowledgedAfterItsStrips) {
  start(1);
  auto& shared = link(0).shared();
  // An update is its strips, its number, then the width and height of the full picture: number 7
  // for a 4x2 screen here.
  shared.updates.push_back({{strip(0, 4, 1), strip(1, 4, 1)}, 7, 4, 2});
  shared.updates.push_back({{strip(1, 4, 1)}, 8, 4, 2});
  tick();
  // Both updates have the same size, so the screen is made once. Each ack stands behind the writes
  // of its own update and before those of the next, so the agent isn't told of an update that is
  // only partly on screen.
  EXPECT_EQ(f.log.events, (std::vector<std::string>{"make screen 0 4x2", "write 0+1", "write 1+1",
                                                    "ack 7", "write 1+1", "ack 8"}));
  EXPECT_TRUE(shared.updates.empty());
  // BGRA became RGBA with alpha 255.
  const window::Image& picture = f.screens.pictures.at(app->machines[0].screen->id);
  // Row 0 came as B, G, R, A = 1, 2, 3, 4 and row 1 as 2, 3, 4, 5. Red and blue change places and
  // the fourth byte is replaced.
  EXPECT_EQ(picture.at(0, 0), (window::Image::Pixel{3, 2, 1, 255}));
  EXPECT_EQ(picture.at(3, 1), (window::Image::Pixel{4, 3, 2, 255}));
}

TEST_F(PumpTest, ANewSizeMakesANewBlackPictureAndStrayStripsAreLeftOut) {
  start(1);
  auto& shared = link(0).shared();
  shared.updates.push_back({{strip(0, 2, 1)}, 1, 2, 1});
  // In a picture 2 wide and 3 high only the first strip fits. The second is 3 wide, and the third
  // would cover rows 2 and 3 where row 2 is the last. The update is acknowledged all the same.
  shared.updates.push_back({{strip(2, 2, 1), strip(0, 3, 1), strip(2, 2, 2)}, 2, 2, 3});
  tick();
  EXPECT_EQ(f.log.events, (std::vector<std::string>{"make screen 0 2x1", "write 0+1", "ack 1",
                                                    "make screen 0 2x3", "write 2+1", "ack 2"}));
  const window::Image& picture = f.screens.pictures.at(app->machines[0].screen->id);
  EXPECT_EQ(picture.width, 2);
  // Row 0 had pixels in the old picture and got none in the new one, so black shows that nothing
  // is carried over.
  EXPECT_EQ(picture.at(0, 0), (window::Image::Pixel{0, 0, 0, 255}));
  EXPECT_EQ(picture.at(0, 2), (window::Image::Pixel{5, 4, 3, 255}));
}

TEST_F(PumpTest, ARemovedComputerTakesItsPictureAlong) {
  start(2);
  link(1).shared().updates.push_back({{strip(0, 2, 1)}, 1, 2, 1});
  tick();
  // Taken before the removal, because the machine that holds the id is gone after it.
  const std::uint32_t id = app->machines[1].screen->id;
  app->remove_machine(1);
  EXPECT_EQ(f.log.events.back(), "drop " + std::to_string(id));
  EXPECT_FALSE(f.screens.pictures.contains(id));
}

TEST_F(PumpTest, ViewWidthsFollowWhatIsShown) {
  struct Case {
    bool shown;
    double share;
    std::uint32_t window;
    std::uint32_t want;
  };
  // The results fit a share of the window rounded up to steps of 160 and then held to the window's
  // width: half of 1000 is 500, which gives 640; a quarter is 250, which gives 320; and 100 would
  // give 160 but stays 100. A hidden computer gets 960 whatever the window.
  const Case cases[] = {{false, 1, 1000, 960},  {true, 1, 1000, 1000}, {true, 1, 1600, 1600},
                        {true, 0.5, 1000, 640}, {true, 1, 100, 100},   {true, 0.25, 1000, 320},
                        {true, 1, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(view_width(c.shown, c.share, c.window), c.want) << c.window << " " << c.share;
  }

  start(3);
  for (std::size_t i = 0; i < 3; ++i) set_status(i, Status::Connected);
  app->focused = 0;
  // Computers 0 and 1 each get half of the width, 500 rounded up to 640. Computer 2 is connected
  // but hidden, so it is asked for the passive 960.
  app->split = Split{0, 1, 0.5f};
  tick(1000);
  EXPECT_EQ(f.log.events,
            (std::vector<std::string>{"view 640 active", "view 640 active", "view 960 passive"}));
  f.log.events.clear();
  tick(1010);  // the same steps of 160: nothing new to ask
  EXPECT_TRUE(f.log.events.empty());
  // Computer 0 now has the full width and computer 1 becomes hidden, so both are asked anew.
  // Computer 2 has no connection and gets nothing.
  app->split.reset();
  set_status(2, Status::NotConnected);
  tick(1000);
  EXPECT_EQ(f.log.events, (std::vector<std::string>{"view 1000 active", "view 960 passive"}));
  f.log.events.clear();
  set_status(2, Status::Connected);  // back: asked again
  tick(1000);
  // 960 is what computer 2 was last asked for, yet it is sent again: a width asked for before the
  // connection was lost doesn't count after it.
  EXPECT_EQ(f.log.events, (std::vector<std::string>{"view 960 passive"}));
}

TEST_F(PumpTest, ClipboardTextReachesThisComputerOnlyFromAShownComputer) {
  start(2);
  app->focused = 0;
  link(0).shared().agent_clipboard = std::optional<std::string>("one\r\ntwo\r\n");
  link(1).shared().agent_clipboard = std::optional<std::string>("hidden");
  tick();
  // Line ends become plain newlines on the way. The hidden computer's text is used up too, as the
  // empty field below shows, but it reaches neither this clipboard nor last_clipboard, so it can't
  // turn up later when that computer is shown.
  EXPECT_EQ(f.put_texts, (std::vector<std::string>{"one\ntwo\n"}));
  EXPECT_EQ(app->machines[0].last_clipboard, "one\ntwo\n");
  EXPECT_EQ(app->machines[1].last_clipboard, std::nullopt);
  EXPECT_FALSE(link(1).shared().agent_clipboard);

  // The agent holds no text: what this computer holds is taken as known to both.
  f.local_text = "here";
  // The field is an optional inside an optional: the outer one says there is news, the inner one
  // whether the agent holds text. This is news of no text.
  link(0).shared().agent_clipboard = std::optional<std::string>();
  tick();
  EXPECT_EQ(app->machines[0].last_clipboard, "here");
  EXPECT_EQ(f.put_texts.size(), 1u);
}

TEST_F(PumpTest, FinishedTransfersAreReportedOneAFrame) {
  start(1);
  auto& transfers = link(0).shared().transfers;
  connection::Transfer failed{"quarterly-report-final-v2.pdf", "Too many files at once"};
  connection::Transfer received{"photo.jpg", std::nullopt, "/home/u/Downloads/photo.jpg"};
  connection::Transfer sent{"notes.txt"};
  sent.sending = true;
  sent.size = sent.done = 10;
  connection::Transfer going{"big.iso"};
  going.sending = true;
  going.size = 100;
  // The unfinished transfer stands first, to show that it neither blocks the finished ones behind
  // it nor is removed with them.
  transfers = {going, failed, received, sent};
  std::vector<std::string> hints;
  for (int frame = 0; frame < 4; ++frame) {
    tick();
    hints.push_back(app->hint ? app->hint->first : "");
    // Cleared so that each entry comes from its own frame. Three transfers are finished, so the
    // fourth frame has nothing to say.
    app->hint.reset();
  }
  // The 29 characters of the first name are cut to 21 and an ellipsis; the short names stay whole.
  EXPECT_EQ(hints, (std::vector<std::string>{
                       "quarterly-report-fina…: Too many files at once",
                       "photo.jpg is in Downloads, and ready to paste",
                       "Sent notes.txt. It's in Downloads there, and ready to paste", ""}));
  // Only the received file is put on this computer's clipboard. The sent one is ready to paste at
  // the other end.
  EXPECT_EQ(f.put_files, (std::vector<std::string>{"/home/u/Downloads/photo.jpg"}));
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].name, "big.iso");
}

TEST_F(PumpTest, WakingRepeatsEveryThreeSecondsForFortySeconds) {
  start(2);
  app->machines[0].saved.wake = {"aa:bb:cc:dd:ee:ff"};
  set_status(0, Status::Connecting);
  app->mark_waking(0, now);
  EXPECT_FALSE(app->machines[0].waking) << "only a computer known not to answer is woken";
  set_status(0, Status::NotConnected);
  set_status(1, Status::Connected);
  // A connected computer that can wake others is asked to help, so each round goes out from here
  // and from there.
  link(1).shared().state.can_wake = true;
  app->mark_waking(0, now);
  ASSERT_TRUE(app->machines[0].waking);

  const Clock::time_point start_time = now;
  std::vector<int> woken_at;
  for (int second = 0; second <= 45; ++second) {
    now = start_time + std::chrono::seconds(second);
    const std::size_t before = f.wakes.size();
    tick();
    if (f.wakes.size() > before) woken_at.push_back(second);
  }
  // The round due after 39 would be at 42, past the forty seconds, which leaves 14 rounds.
  EXPECT_EQ(woken_at, (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39}));
  EXPECT_FALSE(app->machines[0].waking);
  EXPECT_EQ(f.wakes[0].first, app->machines[0].saved.wake);
  std::size_t asked = 0;
  for (const ViewerMessage& m : link(1).sent) {
    asked += std::holds_alternative<ViewerMessage::Wake>(m.value);
  }
  EXPECT_EQ(asked, woken_at.size());

  // A computer that answers stops the waking at the next frame.
  app->mark_waking(0, now);
  tick();
  set_status(0, Status::Connected);
  // Counted after the tick that sent the first round. Five seconds later another would be due
  // under the three-second rhythm, so an unchanged count shows that waking stopped.
  const std::size_t before = f.wakes.size();
  now += std::chrono::seconds(5);
  tick();
  EXPECT_FALSE(app->machines[0].waking);
  EXPECT_EQ(f.wakes.size(), before);
}

TEST_F(PumpTest, WhatTheAgentSaysOfItselfIsSaved) {
  start(1);
  auto& shared = link(0).shared();
  shared.hello = Hello{PROTOCOL_VERSION, "Studio", "linux"};
  shared.status = Status::Connected;
  shared.state.machine_id = "m-1";
  shared.state.relay_id = "r-1";
  shared.state.wake = {"11:22:33:44:55:66"};
  tick();
  const SavedMachine& m = app->machines[0].saved;
  EXPECT_EQ(m.name, "Studio");
  EXPECT_EQ(m.machine_id, "m-1");
  EXPECT_EQ(m.relay_id, "r-1");
  // The relay id also goes back into the link's shared state, not just into the saved machine.
  EXPECT_EQ(shared.relay_id, "r-1");
  auto back = load_machines(f.folder());
  // The first check is that loading worked, the second that there was a saved list to load.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->machines[0], m);
}

TEST_F(PumpTest, AnAnnouncedAddressIsKeptOnlyAfterASessionOverItWorked) {
  start(1);
  app->machines[0].saved.machine_id = "m-1";
  const SocketAddress saved_addr = app->machines[0].saved.addr;
  // Port 0 lets the system choose a free one. The listener has to stay open for the connection
  // made below, which completes without an accept.
  auto listener = net::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const SocketAddress announced = SocketAddress::v4({127, 0, 0, 1}, listener->port());
  // The first entry has another machine id, so its address must not be taken for this computer's.
  f.nearby = {Nearby{"other", "Other", "linux", SocketAddress::v4({10, 0, 0, 9}, 1)},
              Nearby{"m-1", "Mine", "linux", announced}};
  auto& shared = link(0).shared();
  tick();
  EXPECT_EQ(shared.addr, announced);                   // tried next
  EXPECT_EQ(app->machines[0].saved.addr, saved_addr);  // but not yet believed

  // A session over it: the announced place is proven and saved.
  auto socket = net::Socket::connect("127.0.0.1", listener->port(), std::chrono::seconds(2));
  ASSERT_TRUE(socket);
  shared.socket = std::move(*socket);
  shared.status = Status::Connected;
  tick();
  EXPECT_EQ(app->machines[0].saved.addr, announced);
  auto back = load_machines(f.folder());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->machines[0].addr, announced);

  // The computer announced as m-1 is one of the app's own by its machine id, so only the other one
  // is left to offer.
  EXPECT_EQ(app->nearby_unpaired().size(), 1u);
  EXPECT_EQ(app->nearby_unpaired()[0].id, "other");
}

TEST(PixelConversion, SwapsRedAndBlueAndMakesEveryPixelOpaque) {
  // The fourth bytes, 0 and 128, both have to come out as 255.
  const Bytes bgra{10, 20, 30, 0, 1, 2, 3, 128};
  std::vector<std::uint8_t> rgba;
  bgra_to_opaque_rgba(bgra, rgba);
  EXPECT_EQ(rgba, (std::vector<std::uint8_t>{30, 20, 10, 255, 3, 2, 1, 255}));
}

TEST(LatencyLines, DurationsAreWrittenWithTheirUnit) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // The largest unit that gives at least 1 is used, so 850 microseconds aren't written as 0.85ms.
  // Zeros at the end of a fraction are dropped, other digits are kept down to the nanosecond, and
  // zero itself is written in nanoseconds.
  const Case cases[] = {{milliseconds(12) + microseconds(400), "12.4ms"},
                        {seconds(3), "3s"},
                        {microseconds(850), "850µs"},
                        {nanoseconds(12), "12ns"},
                        {nanoseconds(0), "0ns"},
                        {nanoseconds(1'500'000'001), "1.500000001s"}};
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

}  // namespace
}  // namespace qm::viewer
