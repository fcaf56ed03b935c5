#pragma once

// One frame of the application state without a window, for the tests that drive it by hand.

#include <imgui.h>

#include <functional>

#include "tests/viewer/toolkit.hpp"
#include "viewer/app/app.hpp"

namespace qm::viewer::testing {

// Feeds the toolkit the pointer and keys, runs the state's logic and then `draw` (the whole
// shell when not given) in one toolkit frame, and gives what the frame showed.
inline window::Record app_frame(ViewerApp& app, window::Handle handle, const window::Input& input,
                                const qm::test::Feed& feed = {},
                                const std::function<void(window::Frame&)>& draw = {}) {
  window::Record record;
  window::Frame f{input, nullptr, record, std::move(handle)};
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = feed.dt;
  io.MousePos = feed.pointer;
  io.MouseDown[0] = feed.held;
  for (bool& down : io.KeysDown) down = false;
  for (ImGuiKey key : feed.keys) io.KeysDown[io.KeyMap[key]] = true;
  if (!feed.typed.empty()) io.AddInputCharactersUTF8(feed.typed.c_str());
  ImGui::NewFrame();
  app.logic(f);
  if (draw) {
    draw(f);
  } else {
    app.ui(f);
  }
  ImGui::Render();
  return record;
}

}  // namespace qm::viewer::testing
