#include <cstdio>
#include <cstring>

#include "platform/window/window.hpp"
#include "viewer/draw/test_page.hpp"
#include "viewer/look/fonts.hpp"
#include "viewer/look/style.hpp"

namespace {

// The kit's test page in a window, until the real start-up lands.
class Demo : public qm::window::App {
 public:
  explicit Demo(qm::look::Fonts fonts) : fonts_(std::move(fonts)) {}
  void draw(qm::window::Frame& frame) override {
    qm::draw::Ui ui{frame, fonts_};
    page_.draw(ui);
  }

 private:
  qm::look::Fonts fonts_;
  qm::draw::TestPage page_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--demo") != 0) {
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
  Demo demo(qm::look::install_fonts());
  if (auto ran = (*window)->run(demo); !ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().text().c_str());
    return 1;
  }
  return 0;
}
