// Every scene and page of the program drawn by the program itself, headless: each picture is
// taken by `quillmere --demo 2 --show S --size 1180x760 --screenshot`, with its home and
// settings in a folder of its own and no relay (one run with the tests' relay), and probed at
// the flat fills whose colours and places the window fixes. The pictures stay in the build
// tree (screenshots/) to be looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <zbar.h>

#include "platform/window/image.hpp"
#include "platform/window/window.hpp"
#include "tests/viewer/process.hpp"
#include "tools/graphics_driver.hpp"
#include "tools/private_services.hpp"
#include "tools/relay/test_relay.hpp"
#include "tools/scratch_folder.hpp"
#include "viewer/app/app.hpp"
#include "viewer/draw/colour.hpp"
#include "viewer/look/fonts.hpp"
#include "viewer/look/style.hpp"
#include "viewer/pages/setup.hpp"

namespace qm::viewer {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1180, kHeight = 760;
const std::filesystem::path kPictures = QM_BINARY_DIR "/screenshots";

struct Probe {
  int x, y;
  draw::Colour want;
  const char* what;
};

// A column of the picture holding an unbroken run of one colour at least this long: a box
// whose height the layout fixes but whose place up or down depends on the text above it.
struct ColourRun {
  int x;
  draw::Colour want;
  int at_least;
  const char* what;
};

struct Shot {
  std::string name;               // the picture's file name, without .png
  std::vector<std::string> args;  // after --demo 2 --size --screenshot
  std::vector<Probe> probes;
  std::vector<ColourRun> runs = {};
  bool relay = false;  // with the tests' relay as QUILLMERE_RELAY
  std::map<std::string, std::optional<std::string>> env = {};
};

// A straight-alpha colour painted over an opaque one.
draw::Colour over(draw::Colour top, draw::Colour under) {
  const auto blend = [&](std::uint8_t t, std::uint8_t u) {
    return static_cast<std::uint8_t>((t * top.a + u * (255 - top.a) + 127) / 255);
  };
  return {blend(top.r, under.r), blend(top.g, under.g), blend(top.b, under.b)};
}

std::vector<Probe> floor_probes(bool welcome) {
  const int band = static_cast<int>(setup_floor(welcome));
  return {{10, kHeight - 20, draw::kFloorBand, "the floor band"},
          {10, kHeight - band + 1, draw::kFloorLine, "the floor line on the band's top edge"},
          {10, kHeight - band - 6, draw::kWindowBackground, "the background above the floor"}};
}

std::vector<Shot> shots() {
  // The knock's backdrop over the window background, and its white card in the middle.
  const draw::Colour knock_backdrop =
      over(draw::unpremultiply({9, 17, 34, 140}), draw::kWindowBackground);
  const std::vector<Probe> knock = {
      {5, 300, knock_backdrop, "the knock's backdrop"},
      {kWidth / 2 - 235, kHeight / 2, draw::kWhite, "the knock's card"}};
  // The two boxes of the check number: 76 wide, 1.28 times as high, 7 apart, centred on the
  // card; a white gap between them.
  const int middle = kWidth / 2;
  const std::vector<ColourRun> boxes = {
      {middle - 42, draw::kBoxFill, 90, "the first box of the number"},
      {middle + 42, draw::kBoxFill, 90, "the second box of the number"}};
  std::vector<Shot> list = {
      {"desk", {}, {{5, 300, draw::kWindowBackground, "the window's background"}}},
      {"intro", {"--intro", "0.7"}, {{5, 5, {0x11, 0x1e, 0x3e}, "the intro's backdrop"}}},
      {"welcome", {"--show", "welcome"}, floor_probes(true)},
      {"find", {"--show", "find"}, floor_probes(false)},
      {"setup-share", {"--show", "setup-share"}, floor_probes(false)},
      {"newcomer", {"--show", "newcomer"}, knock, boxes},
      {"guest", {"--show", "guest"}, knock, boxes},
      {"outside", {"--show", "outside"}, {}, {}, true},
  };
  // The memory warning of "strain" names the program this sets.
  list.push_back({"strain",
                  {"--show", "strain"},
                  {},
                  {},
                  false,
                  {{"QUILLMERE_DEMO_STRAIN", "/opt/tools/Simulator"}}});
  for (const char* scene : {"pair", "join", "elsewhere", "help", "account", "focus", "split",
                            "sharing", "permissions", "people"}) {
    list.push_back({scene, {"--show", scene}, {}});
  }
  return list;
}

struct Taken {
  std::string name;
  std::optional<int> status;
  std::string out, err;
  std::optional<window::Image> picture;
};

Taken take(const Shot& shot, const std::string& display, const std::string& relay) {
  qm::testing::ScratchFolder scratch;
  const std::filesystem::path file = kPictures / (shot.name + ".png");
  std::filesystem::remove(file);
  std::vector<std::string> args = {"--demo",       "2",          "--size", "1180x760",
                                   "--screenshot", file.string()};
  args.insert(args.end(), shot.args.begin(), shot.args.end());
  auto env = testing::program_env(scratch.path());
  env["DISPLAY"] = display;
  env["QUILLMERE_RELAY"] = shot.relay ? relay : "";
  for (const auto& [name, value] : shot.env) env[name] = value;
  const testing::Ran ran = testing::run(testing::kProgram, args, env, scratch.path(), 90s);
  Taken taken{shot.name, ran.status, ran.out, ran.err, std::nullopt};
  if (auto picture = window::load_png(file)) taken.picture = std::move(*picture);
  return taken;
}

bool same(const window::Image& image, int x, int y, draw::Colour want) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return std::abs(image.rgba[at] - want.r) <= 3 && std::abs(image.rgba[at + 1] - want.g) <= 3 &&
         std::abs(image.rgba[at + 2] - want.b) <= 3;
}

::testing::AssertionResult has_run(const window::Image& image, const ColourRun& r) {
  int longest = 0, current = 0;
  for (int y = 0; y < image.height; ++y) {
    current = same(image, r.x, y, r.want) ? current + 1 : 0;
    longest = std::max(longest, current);
  }
  if (longest >= r.at_least) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.what << ": the longest run at x = " << r.x << " is "
                                       << longest << " points, not " << r.at_least;
}

::testing::AssertionResult near(const window::Image& image, const Probe& p) {
  const std::size_t at = (static_cast<std::size_t>(p.y) * image.width + p.x) * 4;
  const int r = image.rgba[at], g = image.rgba[at + 1], b = image.rgba[at + 2];
  if (std::abs(r - p.want.r) <= 3 && std::abs(g - p.want.g) <= 3 && std::abs(b - p.want.b) <= 3) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << p.what << ": (" << p.x << ", " << p.y << ") is " << r << "," << g << "," << b
         << ", not " << int(p.want.r) << "," << int(p.want.g) << "," << int(p.want.b);
}

TEST(X11Screenshots, EverySceneAndPageIsDrawnAndSaved) {
  std::filesystem::create_directories(kPictures);
  qm::testing::TestRelay relay;
  const std::vector<Shot> all = shots();
  // A few programs at a time, each on an X server of its own so that no window covers
  // another.
  constexpr int kServers = 4;
  std::vector<std::unique_ptr<qm::testing::PrivateDisplay>> servers;
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(std::make_unique<qm::testing::PrivateDisplay>(std::vector<std::string>{},
                                                                    kWidth + 100, kHeight + 100));
    if (!servers.back()->ready()) GTEST_SKIP() << "no private X server";
  }
  std::vector<Taken> taken(all.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kServers; ++i) {
    workers.emplace_back([&, display = servers[i]->display()] {
      for (std::size_t k = next++; k < all.size(); k = next++) {
        taken[k] = take(all[k], display, relay.address());
      }
    });
  }
  for (std::thread& w : workers) w.join();

  for (std::size_t k = 0; k < all.size(); ++k) {
    const Shot& shot = all[k];
    const Taken& t = taken[k];
    SCOPED_TRACE(shot.name);
    EXPECT_EQ(t.status, 0) << t.err;
    const std::string file = (kPictures / (shot.name + ".png")).string();
    EXPECT_NE(t.out.find("saved " + file + "\n"), std::string::npos) << t.out;
    ASSERT_TRUE(t.picture) << "no picture";
    EXPECT_EQ(t.picture->width, kWidth);
    EXPECT_EQ(t.picture->height, kHeight);
    for (const Probe& p : shot.probes) EXPECT_TRUE(near(*t.picture, p));
    for (const ColourRun& r : shot.runs) EXPECT_TRUE(has_run(*t.picture, r));
  }
}

// What zbarimg reads in a picture, one code a line.
std::string read_codes(const std::filesystem::path& picture) {
  const std::string command = "zbarimg --raw -q '" + picture.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 512> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    ::pclose(pipe);
  }
  return out;
}

// The Share tab's phone code, read from the picture by a reader that knows nothing of the
// program. Waits for the share tab to draw its phone section.
TEST(X11Screenshots, ThePhoneCodeReadsAsAJoinLink) {
  qm::testing::PrivateDisplay server({}, kWidth + 100, kHeight + 100);
  if (!server.ready()) GTEST_SKIP() << "no private X server";
  std::filesystem::create_directories(kPictures);
  const Taken t = take({"phone-code", {"--show", "sharing"}, {}}, server.display(), "");
  ASSERT_EQ(t.status, 0) << t.err;
  const std::string codes = read_codes(kPictures / "phone-code.png");
  // One code: quillmere://join?code={8 letters and digits}&at={address}:{port}
  constexpr std::string_view kStart = "quillmere://join?code=";
  ASSERT_TRUE(codes.starts_with(kStart)) << codes;
  const std::string rest = codes.substr(kStart.size());
  ASSERT_GT(rest.size(), 8u) << codes;
  EXPECT_TRUE(std::all_of(rest.begin(), rest.begin() + 8, [](char c) { return std::isalnum(c); }));
  EXPECT_EQ(rest.substr(8, 4), "&at=") << codes;
  EXPECT_NE(rest.find(':'), std::string::npos) << codes;
  EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), 1) << codes;
}

// The state in a real window of this process, until a picture of it is taken.
class Pictured final : public window::App {
 public:
  Pictured(ViewerApp& app, const look::Fonts& fonts) : app_(app) { app_.use_fonts(fonts); }
  void update(window::Frame& frame) override { app_.update(frame); }
  void draw(window::Frame& frame) override {
    app_.draw(frame);
    for (const window::Event& event : frame.input.events) {
      if (const auto* taken = std::get_if<window::ScreenshotTaken>(&event)) {
        picture = taken->image;
        frame.handle.send(window::Command::close());
      }
    }
    if (++frames_ == 10) frame.handle.send(window::Command::capture());
    frame.request_repaint();
  }
  std::optional<window::Image> picture;

 private:
  ViewerApp& app_;
  int frames_ = 0;
};

// Every QR code zbar finds in the picture.
std::vector<std::string> decode(const window::Image& image) {
  using namespace zbar;
  std::vector<unsigned char> grey(static_cast<std::size_t>(image.width) * image.height);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    const unsigned char* p = &image.rgba[i * 4];
    grey[i] = static_cast<unsigned char>((p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000);
  }
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  zbar_image_t* z = zbar_image_create();
  zbar_image_set_format(z, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(z, static_cast<unsigned>(image.width), static_cast<unsigned>(image.height));
  zbar_image_set_data(z, grey.data(), grey.size(), nullptr);
  std::vector<std::string> found;
  if (zbar_scan_image(scanner, z) > 0) {
    for (const zbar_symbol_t* s = zbar_image_first_symbol(z); s; s = zbar_symbol_next(s)) {
      found.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    }
  }
  zbar_image_destroy(z);
  zbar_image_scanner_destroy(scanner);
  return found;
}

// The phone code as drawn says exactly the agent's phone link. Waits for the Share tab to
// draw its phone section.
TEST(X11Screenshots, ThePhoneCodeDrawnIsTheAgentsPhoneLink) {
  qm::testing::PrivateDisplay server({}, kWidth + 100, kHeight + 100);
  if (!server.ready()) GTEST_SKIP() << "no private X server";
  qm::testing::prepare_test_graphics();
  qm::testing::ScratchFolder scratch;
  window::Options options;
  options.width = kWidth;
  options.height = kHeight;
  options.clear = look::kClearColour;
  auto window = window::Window::open(options);
  ASSERT_TRUE(window) << window.error().text();
  AppServices services;
  services.environment = [root =
                              scratch.path()](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return (root / "data").string();
    if (name == "HOME") return (root / "home").string();
    return std::nullopt;
  };
  services.probe_motion = false;
  StartOptions start;
  start.demo = 0;
  start.show = "sharing";
  auto app = ViewerApp::create(std::move(start), (*window)->handle(), services);
  ASSERT_TRUE(app) << app.error().text();
  (*app)->intro.reset();
  ASSERT_TRUE((*app)->agent);
  const look::Fonts fonts = look::install_fonts();
  Pictured pictured(**app, fonts);
  ASSERT_TRUE((*window)->run(pictured));
  ASSERT_TRUE(pictured.picture);
  EXPECT_EQ(decode(*pictured.picture), std::vector<std::string>{(*app)->agent->phone_link()});
}

}  // namespace
}  // namespace qm::viewer
