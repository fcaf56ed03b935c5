// The pairing scenes: what each sets up in the state, and pictures of the program showing them
// (and the computers page with two rows), probed where they are flat fills: the code boxes,
// the backdrop over the window's background, the shelf under the upper row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/window/image.hpp"
#include "tests/viewer/app_fixture.hpp"
#include "tests/viewer/process.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::viewer {
namespace {

TEST(PairScenes, EachOpensItsDialogAndOtherNamesDoNothing) {
  struct Case {
    const char* scene;
    bool dialog;
    bool target;
    Route route;
  };
  for (const Case& c :
       {Case{"pair", true, true, Route::ThisNetwork}, Case{"join", true, false, Route::ThisNetwork},
        Case{"elsewhere", true, false, Route::AnotherNetwork},
        Case{"Pair", false, false, Route::ThisNetwork},
        Case{"pairs", false, false, Route::ThisNetwork}}) {
    SCOPED_TRACE(c.scene);
    testing::AppFixture fixture;
    StartOptions options;
    options.show = c.scene;
    auto app = fixture.make(std::move(options));  // outside demo mode: scenes work in both
    ASSERT_TRUE(app) << app.error().text();
    ASSERT_EQ((*app)->pair_dialog.has_value(), c.dialog);
    if (!c.dialog) continue;
    const PairDialog& dialog = *(*app)->pair_dialog;
    EXPECT_EQ(dialog.route, c.route);
    EXPECT_TRUE(dialog.nearby.empty());
    ASSERT_EQ(dialog.target.has_value(), c.target);
    if (c.target) {
      EXPECT_EQ(dialog.target->name, "Office MacBook");
      EXPECT_EQ(dialog.target->os, "macos");
      EXPECT_EQ(dialog.target->id, "");
      EXPECT_EQ(dialog.target->addr.to_string(), "127.0.0.1:1");
    }
  }
}

using Pixel = window::Image::Pixel;

bool near(Pixel p, Pixel q, int tolerance) {
  return std::abs(p.r - q.r) <= tolerance && std::abs(p.g - q.g) <= tolerance &&
         std::abs(p.b - q.b) <= tolerance;
}

// The most runs of at least `length` pixels of `colour` found along one row.
int most_runs_in_a_row(const window::Image& picture, Pixel colour, int length) {
  int most = 0;
  for (int y = 0; y < picture.height; ++y) {
    int runs = 0, run = 0;
    for (int x = 0; x <= picture.width; ++x) {
      if (x < picture.width && near(picture.at(x, y), colour, 1)) {
        ++run;
        continue;
      }
      if (run >= length) ++runs;
      run = 0;
    }
    most = std::max(most, runs);
  }
  return most;
}

window::Image shot(const std::vector<std::string>& args) {
  qm::testing::ScratchFolder scratch;
  const auto file = scratch / "shot.png";
  std::vector<std::string> all = args;
  for (const char* more : {"--size", "900x600", "--screenshot"}) all.push_back(more);
  all.push_back(file.string());
  auto ran =
      testing::run(testing::kProgram, all, testing::program_env(scratch.path()), scratch.path());
  EXPECT_EQ(ran.status, 0) << ran.err;
  auto picture = window::load_png(file);
  EXPECT_TRUE(picture) << (picture ? "" : picture.error().text());
  if (!picture) return {};
  EXPECT_EQ(picture->width, 900);
  return std::move(*picture);
}

constexpr Pixel kBoxFill{234, 241, 250, 255};
// The backdrop (9, 17, 34) at 140/255, premultiplied, over the window's background.
constexpr Pixel kBackdropOverBackground{94, 114, 144, 255};

TEST(X11PairScenes, TheDialogsShowTheirBoxesOverTheBackdrop) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-services)";
  struct Case {
    const char* scene;
    int boxes;
  };
  for (const Case& c : {Case{"pair", 8}, Case{"join", 8}, Case{"elsewhere", 12}}) {
    SCOPED_TRACE(c.scene);
    const window::Image picture = shot({"--demo", "0", "--show", c.scene});
    if (picture.width == 0) continue;
    EXPECT_EQ(most_runs_in_a_row(picture, kBoxFill, 10), c.boxes);
    for (const auto& [x, y] : {std::pair{12, 300}, std::pair{880, 150}}) {
      const Pixel p = picture.at(x, y);
      EXPECT_TRUE(near(p, kBackdropOverBackground, 3))
          << x << "," << y << ": " << int(p.r) << " " << int(p.g) << " " << int(p.b);
    }
  }
}

TEST(X11PairScenes, AnUpperRowOfComputersStandsOnAShelf) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-services)";
  // Six computers in this window take two rows of three.
  const window::Image picture = shot({"--demo", "6"});
  if (picture.width == 0) return;
  constexpr Pixel kShelf{250, 252, 255, 255}, kEdge{160, 188, 220, 255};
  // Left of the cards, down the page: the shelf's band, then its edge under it.
  int band = 0, band_end = -1;
  for (int y = 100; y < 480; ++y) {
    if (near(picture.at(45, y), kShelf, 1)) {
      ++band;
      band_end = y;
    }
  }
  EXPECT_GE(band, 6);
  ASSERT_GE(band_end, 0);
  bool edge = false;
  for (int y = band_end + 1; y <= band_end + 4; ++y) edge |= near(picture.at(45, y), kEdge, 2);
  EXPECT_TRUE(edge);
  // The floor band at the bottom is of the same colour but below the probed span.
  EXPECT_TRUE(near(picture.at(45, 590), kShelf, 1));
}

}  // namespace
}  // namespace qm::viewer
