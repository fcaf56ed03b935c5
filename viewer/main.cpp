#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "agent/check/check.hpp"
#include "platform/window/window.hpp"
#include "viewer/draw/test_page.hpp"
#include "viewer/look/fonts.hpp"
#include "viewer/look/style.hpp"

namespace {

// The kit's test page in a window, until the real start-up lands. With a screenshot path it
// saves the drawn page once and closes.
class Demo : public qm::window::App {
 public:
  Demo(qm::look::Fonts fonts, std::optional<std::string> screenshot)
      : fonts_(std::move(fonts)), screenshot_(std::move(screenshot)) {}

  void update(qm::window::Frame& frame) override {
    for (const auto& event : frame.input.events) {
      if (const auto* taken = std::get_if<qm::window::ScreenshotTaken>(&event)) {
        if (!taken->error.empty()) {
          std::fprintf(stderr, "screenshot: %s\n", taken->error.c_str());
          failed_ = true;
        }
        frame.handle.send(qm::window::Command::close());
      }
    }
    // A few frames first, so fonts and layout have settled.
    if (screenshot_ && ++frames_ == 3)
      frame.handle.send(qm::window::Command::screenshot(*screenshot_));
    if (screenshot_ && frames_ < 3) frame.request_repaint();
  }

  void draw(qm::window::Frame& frame) override {
    qm::draw::Ui ui{frame, fonts_};
    page_.draw(ui);
  }

  bool failed() const { return failed_; }

 private:
  qm::look::Fonts fonts_;
  qm::draw::TestPage page_;
  std::optional<std::string> screenshot_;
  int frames_ = 0;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // The self-check comes before anything else: no settings, no window, no lock.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0)
      return qm::check::command(i + 1 < argc ? argv[i + 1] : nullptr);
  }
  bool demo = false;
  std::optional<std::string> screenshot;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--demo") == 0) {
      demo = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') ++i;  // the demo's number: one page so far
    } else if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
      screenshot = argv[++i];
    }
  }
  if (!demo) {
    std::puts("Quillmere: only --demo (the drawing kit's test page) is built so far.");
    return 0;
  }
  qm::window::Options options;
  options.clear = qm::look::kClearColour;
  auto window = qm::window::Window::open(options);
  if (!window) {
    std::fprintf(stderr, "Error: %s\n", window.error().text().c_str());
    return 1;
  }
  Demo app(qm::look::install_fonts(), screenshot);
  if (auto ran = (*window)->run(app); !ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().text().c_str());
    return 1;
  }
  return app.failed() ? 1 : 0;
}
