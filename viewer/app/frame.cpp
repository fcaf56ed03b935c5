#include <imgui.h>

#include <cstdio>

#include "viewer/app/app.hpp"
#include "viewer/startup/screenshot.hpp"

namespace qm::viewer {

namespace {
constexpr draw::Colour kWindowBackground{190, 216, 244};
}  // namespace

void ViewerApp::update(window::Frame& frame) {
  for (const window::Event& event : frame.input.events) {
    if (const auto* taken = std::get_if<window::ScreenshotTaken>(&event)) {
      screenshot_taken(*taken, frame.handle);
    }
  }
  if (background) {
    // Started at login: the window stays out of the way until someone asks for it.
    frame.handle.send(window::Command::minimise());
    background = false;
  }
  const Clock::time_point now = Clock::now();
  screenshot_step(frame.handle, now);
  if (!frame.textures) return;
  if (!window_screens_) window_screens_ = std::make_unique<WindowScreens>(*frame.textures);
  FrameFacts facts;
  facts.content_width = frame.input.width;
  facts.pixels_per_point = ImGui::GetIO().DisplayFramebufferScale.x;
  facts.now = now;
  tick(*window_screens_, facts);
}

void ViewerApp::draw(window::Frame&) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), size, kWindowBackground.packed());
}

void ViewerApp::screenshot_step(const window::Handle& handle, Clock::time_point now) {
  if (!screenshot) return;
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - screenshot->second);
  if (waited < kScreenshotWait) {
    handle.request_repaint_after(std::chrono::milliseconds(50));
    return;
  }
  capturing_ = std::move(screenshot->first);
  screenshot.reset();
  quitting = true;
  for (const std::string& line : latency_lines()) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  handle.send(window::Command::capture());
}

void ViewerApp::screenshot_taken(const window::ScreenshotTaken& taken,
                                 const window::Handle& handle) {
  if (!capturing_) return;
  const std::filesystem::path path = std::move(*capturing_);
  capturing_.reset();
  Result<void> saved = taken.image ? save_screenshot(path, to_rgb(*taken.image), taken.image->width,
                                                     taken.image->height)
                                   : Result<void>(fail(taken.error));
  if (saved) {
    std::printf("saved %s\n", path.c_str());
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "screenshot failed: %s\n", saved.error().text().c_str());
  }
  handle.send(window::Command::close());
  handle.request_repaint();
}

}  // namespace qm::viewer
