#pragma once

// The whole window's frames without a window: the application state drawn in-process by the
// toolkit, fed by hand, and what each frame showed read from its record.

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/agent/agent_fixture.hpp"
#include "tests/viewer/app_fixture.hpp"
#include "tests/viewer/app_frame.hpp"
#include "tests/viewer/toolkit.hpp"
#include "tools/recording_handle.hpp"

namespace qm::viewer::testing {

// The window frame by frame over saved computers with fake connections.
struct AppWindow {
  AppFixture fixture;
  qm::test::Toolkit kit;
  std::unique_ptr<ViewerApp> app;
  ImVec2 size;
  qm::testing::RecordingHandle window;
  window::Record shown;

  // `relay`: a relay road to other networks is configured.
  explicit AppWindow(PairFunction pair = {}, std::vector<SavedMachine> saved = {},
                     ImVec2 display = ImVec2(800, 600), bool relay = false)
      : kit(std::nullopt, false, display), size(display) {
    Saved file;
    file.machines = std::move(saved);
    file.setup = Setup::Done;
    EXPECT_TRUE(save_machines(fixture.folder(), file));
    AppServices services = fixture.services();
    services.pair = std::move(pair);
    services.relay_available = [relay] { return relay; };
    auto made = ViewerApp::create({}, window::Handle(), std::move(services));
    EXPECT_TRUE(made) << made.error().text();
    app = std::move(*made);
    app->use_fonts(kit.fonts);
    app->intro.reset();  // frames here carry no input time: the intro would cover them
  }

  const window::Record& frame(qm::test::Feed feed = {}) {
    window::Input input;
    input.focused = true;
    input.width = size.x;
    input.height = size.y;
    window::Record record = app_frame(*app, window.handle(), input, feed);
    shown = std::move(record);
    return shown;
  }
  // Types each character in a frame of its own, after a frame that lets a field that asked
  // for the keyboard take it.
  void type(const std::string& text) {
    frame();
    for (char c : text) frame(qm::test::Feed{1 / 60.f, {-1, -1}, false, std::string(1, c)});
  }
  void press(ImGuiKey key) {
    qm::test::Feed feed;
    feed.keys = {key};
    frame(feed);
    frame();
  }
  void click(const std::string& label) {
    frame();
    const window::Shown* item = shown.find(label);
    ASSERT_TRUE(item) << label;
    const ImVec2 at(item->x + item->width / 2, item->y + item->height / 2);
    frame(qm::test::Feed{1 / 60.f, at});
    frame(qm::test::Feed{1 / 60.f, at, true});
    frame(qm::test::Feed{1 / 60.f, at});
    // The frame after shows what the click changed.
    frame();
  }
  // Frames until `done` holds, as a window woken by the pairing thread would draw them.
  bool until(const std::function<bool()>& done) {
    return qm::testing::eventually([&] {
      frame();
      return done();
    });
  }
  bool shows(const std::string& label) const { return shown.find(label) != nullptr; }
};

}  // namespace qm::viewer::testing
