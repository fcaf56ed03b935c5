// The toolkit's context without a window, for the kit's and the pages' tests: input is fed
// to the toolkit directly, and what it would draw is read from the frame's record and its
// draw lists.
#pragma once

#include <imgui.h>
#include <imgui_freetype.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/window.hpp"
#include "viewer/draw/ui.hpp"
#include "viewer/look/fonts.hpp"

namespace qm::test {

// What the user does during one frame.
struct Feed {
  float dt = 1 / 60.f;
  ImVec2 pointer{-1, -1};
  bool held = false;
  std::string typed;           // characters typed
  std::vector<ImGuiKey> keys;  // keys pressed in this frame (and released in the next)
  bool ctrl = false;
};

class Toolkit {
 public:
  // `freetype`: build the fonts as the window does, with FreeType.
  explicit Toolkit(std::optional<Bytes> system_font = std::nullopt, bool freetype = false,
                   ImVec2 display = ImVec2(800, 600))
      : context_(ImGui::CreateContext()), display_(display) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    if (freetype) io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    io.DisplaySize = display;
    // Without a platform layer the toolkit has no key map: give every named key a slot.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key + 1;
    fonts = look::install_fonts(std::move(system_font));
  }
  ~Toolkit() { ImGui::DestroyContext(context_); }
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  // One frame in a window covering the display, the body drawing into it.
  window::Record frame(const Feed& feed, const std::function<void(draw::Ui&)>& body) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = feed.dt;
    io.MousePos = feed.pointer;
    io.MouseDown[0] = feed.held;
    io.KeyCtrl = feed.ctrl;
    for (bool& down : io.KeysDown) down = false;
    for (ImGuiKey key : feed.keys) io.KeysDown[io.KeyMap[key]] = true;
    if (!feed.typed.empty()) io.AddInputCharactersUTF8(feed.typed.c_str());
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display_);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    window::Input input;
    window::Record record;
    window::Frame f{input, nullptr, record};
    draw::Ui ui{f, fonts};
    body(ui);
    ImGui::End();
    ImGui::Render();
    return record;
  }
  window::Record frame(float dt, ImVec2 pointer, bool held,
                       const std::function<void(draw::Ui&)>& body) {
    return frame(Feed{dt, pointer, held}, body);
  }

  look::Fonts fonts;

 private:
  ImGuiContext* context_;
  ImVec2 display_;
};

}  // namespace qm::test
