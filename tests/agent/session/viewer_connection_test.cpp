// The program's own viewer connection watching and controlling a demo agent's session.

#include <gtest/gtest.h>

#include "agent/capture/source.hpp"
#include "client/connection/connection.hpp"
#include "client/connection/pair.hpp"
#include "tests/agent/session/demo_agent.hpp"
#include "tests/agent/session/session_support.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::session {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Runs f on the shared data while holding the connection's lock. The plain auto return type hands
// back a value and not a reference, so what a caller keeps can be used after the lock is released.
template <class F>
auto with(connection::Connection& c, F&& f) {
  std::scoped_lock lock(c.guarded().mutex);
  return f(c.guarded().shared);
}

TEST(SessionViewerConnection, WatchesControlsAndSharesBothWays) {
  testing::DemoAgent demo;
  const auto address = SocketAddress::v4({127, 0, 0, 1}, demo.agent->port());
  auto paired = connection::pair(connection::PairTarget{connection::PairTarget::Address{address}},
                                 demo.agent->code(), "Desk", [](const std::string&) {});
  ASSERT_TRUE(paired) << paired.error().text();
  EXPECT_EQ(paired->hello.machine_name, "Shared");

  connection::Services services;
  // Real video decoding is kept because the test compares pixels. Only sound is replaced, by a
  // player that fails.
  services.video = connection::Services::standard().video;
  services.sound = []() -> Result<std::unique_ptr<connection::SoundPlayer>> {
    return fail("no speakers here");
  };
  // Declared before the viewer and so destroyed after it: the folder is still there for as long as
  // the connection may write to it.
  qm::testing::ScratchFolder inbox;
  auto viewer = connection::Connection::start(
      address, std::nullopt, paired->credential, [] {}, std::move(services));
  with(viewer, [&](connection::Shared& s) { s.downloads = inbox.path(); });
  ASSERT_TRUE(eventually([&] {
    return with(viewer, [](connection::Shared& s) {
      return s.status == connection::Status::Connected && s.state.displays.size() == 2;
    });
  }));

  // The first frame is the whole demo desktop; the window shows it and acknowledges it.
  auto reference = capture::Source::demo(2, std::nullopt);
  // An independent demo source supplies the picture that the decoded frame is measured against,
  // scaled to the same 640 pixels of width.
  ASSERT_TRUE(reference.update(5s).value());
  capture::Picture expected = **reference.picture(640);
  std::vector<connection::Update> updates;
  ASSERT_TRUE(eventually([&] {
    // Swapping the list for an empty one under the lock means no update is taken twice. The
    // copying into the local list then happens outside the lock.
    auto taken = with(viewer, [](connection::Shared& s) { return std::exchange(s.updates, {}); });
    updates.insert(updates.end(), taken.begin(), taken.end());
    return !updates.empty();
  }));
  // This reference points into the local list, which must not grow from here on.
  const connection::Update& first = updates.front();
  ASSERT_EQ(first.width, 640u);
  ASSERT_EQ(first.height, 400u);
  std::uint64_t rows = 0;
  double difference = 0;
  for (const auto& picture : first.pictures) {
    ByteView bgra = picture.bgra();
    // i runs through the whole strip, row after row, which works because the strip is as wide as
    // the frame. In a strip at y 16, i = 650 is pixel 16 * 640 + 650 = 10890, that is row 17,
    // column 10.
    for (std::uint64_t i = 0; i < picture.width * picture.height; ++i) {
      const std::uint8_t* want = &expected.pixels[((picture.y * 640) + i) * 3];
      // The decoded bytes are blue, green, red, alpha and the expected ones red, green, blue. For
      // c = 0 the index i * 4 + 2 reads red, for c = 2 it reads blue, and alpha is left out.
      for (int c = 0; c < 3; ++c) difference += std::abs(int(bgra[i * 4 + 2 - c]) - int(want[c]));
    }
    rows += picture.height;
  }
  // Strip heights adding up to the full 400 show that the first frame is a whole one and not a
  // partial change.
  EXPECT_EQ(rows, 400u);
  // The average error per colour byte must stay under 4 of 255, which leaves room for lossy
  // compression but not for a wrong picture.
  EXPECT_LT(difference / (640.0 * 400 * 3), 4.0);
  viewer.send(ViewerMessage::Ack{first.seq});

  // Input reaches the demo record.
  viewer.send(ViewerMessage::View{true, 640, std::nullopt, false, false});
  viewer.send(ViewerMessage::Input{InputEvent::MouseMove{0.5, 0.5}});
  viewer.send(ViewerMessage::Input{InputEvent::Key{"A", true}});
  viewer.send(ViewerMessage::Input{InputEvent::Key{"A", false}});
  // One move, one press and one release make three records.
  ASSERT_TRUE(eventually([&] { return demo.agent->demo_inputs().size() == 3; }));

  // Clipboard both ways.
  viewer.send(ViewerMessage::Clipboard{"typed on the viewer"});
  ASSERT_TRUE(eventually([&] { return demo.board->read() == "typed on the viewer"; }));
  ASSERT_TRUE(demo.board->write("copied on the agent"));
  // Updates go on arriving during this wait, so each poll acknowledges and clears them before
  // looking at the clipboard.
  ASSERT_TRUE(eventually([&] {
    auto acked = with(viewer, [](connection::Shared& s) {
      for (auto& u : s.updates) s.post(ViewerMessage::Ack{u.seq});
      s.updates.clear();
      return s.agent_clipboard == std::optional<std::optional<std::string>>("copied on the agent");
    });
    return acked;
  }));

  // A file each way.
  qm::testing::write_bytes(inbox / "from-viewer.txt", as_bytes("viewer's"));
  ASSERT_TRUE(viewer.send_file(inbox / "from-viewer.txt"));
  // The final name is reserved before the data lands: wait for the whole file, not the name.
  const auto holds = [](const std::filesystem::path& file, std::string_view text) {
    return std::filesystem::exists(file) &&
           qm::testing::read_bytes(file) == Bytes(as_bytes(text).begin(), as_bytes(text).end());
  };
  EXPECT_TRUE(eventually([&] { return holds(demo.downloads() / "from-viewer.txt", "viewer's"); }));

  qm::testing::ScratchFolder there;
  qm::testing::write_bytes(there / "from-agent.txt", as_bytes("agent's"));
  // The file lies in a folder of its own, neither side's download folder, so a copy in the inbox
  // can only have come through the connection after fetch_copied().
  ASSERT_TRUE(demo.board->write_file((there / "from-agent.txt").string()));
  viewer.fetch_copied();
  EXPECT_TRUE(eventually([&] { return holds(inbox / "from-agent.txt", "agent's"); }));
}

}  // namespace
}  // namespace qm::session
