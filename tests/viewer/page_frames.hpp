// The window's pages as the application state draws them, frame by frame, without a window:
// a viewer on fakes, the toolkit fed directly, and what each frame showed read from its record.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/viewer/app_fixture.hpp"
#include "tests/viewer/app_frame.hpp"
#include "tests/viewer/toolkit.hpp"
#include "tools/recording_handle.hpp"

namespace qm::viewer::testing {

// What the permission prompts and settings were asked for, from the threads they run on.
struct Asked {
  std::atomic<int> screen{0}, control{0}, screen_settings{0}, control_settings{0};
};

struct PageFrames {
  AppFixture fixture;
  // The fake permissions: what the desktop grants, whether it can ask, what was asked.
  bool screen = true;
  bool control = true;
  std::shared_ptr<Asked> asked = std::make_shared<Asked>();
  // The fake relaunch: how often it ran and what it answers.
  int relaunches = 0;
  Result<void> relaunched = {};
  std::unique_ptr<ViewerApp> app;
  // Tall enough that every card of a page is on screen, and so in the record.
  qm::test::Toolkit kit{std::nullopt, false, ImVec2(1180, 2400)};
  qm::testing::RecordingHandle window;
  ImVec2 mouse{-1, -1};
  bool held = false;
  // When given, drawn alone in a window over the display in place of the whole shell.
  std::function<void(draw::Ui&)> body;

  // `adjust` changes the fakes' services before the state is built.
  explicit PageFrames(StartOptions options = {},
                      const std::function<void(AppServices&)>& adjust = {}) {
    AppServices services = fixture.services();
    services.relay_available = [] { return false; };
    services.screen_granted = [this] { return screen; };
    services.control_granted = [this] { return control; };
    services.permission_requests = {
        true, [a = asked] { ++a->screen; }, [a = asked] { ++a->control; },
        [a = asked] { ++a->screen_settings; }, [a = asked] { ++a->control_settings; }};
    services.relaunch = [this] {
      ++relaunches;
      return relaunched;
    };
    if (adjust) adjust(services);
    auto made = ViewerApp::create(std::move(options), window.handle(), std::move(services));
    EXPECT_TRUE(made) << made.error().text();
    app = std::move(*made);
    app->use_fonts(kit.fonts);
    app->intro.reset();  // frames here carry no input time: the intro would cover them
    app->setup = Setup::Done;
  }

  ViewerApp* operator->() { return app.get(); }

  // What the desktop grants from now on, read at once.
  void grant(bool screen_now, bool control_now) {
    screen = app->screen_granted = screen_now;
    control = app->accessibility_granted = control_now;
  }

  window::Record frame(window::Input input = {}) {
    input.focused = true;
    input.width = 1180;
    input.height = 2400;
    const qm::test::Feed feed{.pointer = mouse, .held = held};
    if (!body) return app_frame(*app, window.handle(), input, feed);
    return app_frame(*app, window.handle(), input, feed, [&](window::Frame& f) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
      draw::Ui ui{f, kit.fonts};
      body(ui);
      ImGui::End();
    });
  }

  // Clicks the item with this label (the first one, or the `nth`): the pointer over it, down
  // in one frame, up in the next. The frame after the click is returned.
  window::Record click(const std::string& label, std::size_t nth = 0,
                       std::optional<window::Role> role = std::nullopt) {
    const window::Record before = frame();
    std::vector<const window::Shown*> found;
    for (const window::Shown* item : before.find_all(label)) {
      if (!role || item->role == *role) found.push_back(item);
    }
    EXPECT_GT(found.size(), nth) << label;
    if (found.size() <= nth) return before;
    const window::Shown& item = *found[nth];
    mouse = ImVec2(item.x + item.width / 2, item.y + item.height / 2);
    for (bool down : {false, true, false}) {
      held = down;
      frame();
    }
    mouse = ImVec2(-1, -1);
    return frame();
  }

  window::Record flip(const std::string& label) { return click(label, 0, window::Role::Switch); }
  // The switch with this label.
  static const window::Shown* switch_of(const window::Record& shown, const std::string& label) {
    for (const window::Shown* item : shown.find_all(label)) {
      if (item->role == window::Role::Switch) return item;
    }
    return nullptr;
  }
  static std::optional<bool> switch_state(const window::Record& shown, const std::string& label) {
    const window::Shown* item = switch_of(shown, label);
    return item ? item->selected : std::nullopt;
  }

  // The labels of the buttons and switches shown, in drawing order.
  static std::vector<std::string> controls(const window::Record& shown) {
    std::vector<std::string> out;
    for (const window::Shown& item : shown.items()) {
      if (item.role == window::Role::Button || item.role == window::Role::Switch) {
        out.push_back(item.label);
      }
    }
    return out;
  }
  static bool has(const window::Record& shown, const std::string& label) {
    return shown.find(label) != nullptr;
  }
};

}  // namespace qm::viewer::testing
