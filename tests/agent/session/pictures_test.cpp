/*
 * Checks how strongly a picture is scaled down for a given bit rate and how the scaled size is
 * rounded for the encoder.
 */
#include "agent/session/pictures.hpp"

#include <gtest/gtest.h>

namespace qm::session {
namespace {

TEST(VideoScale, SnapsToFourSteps) {
  struct Case {
    std::uint32_t rate, w, h;
    double scale;
  };
  // Four times the pixels at 800'000 still gives 0.375, the smallest scale expected here.
  for (const Case& c : std::vector<Case>{{2'000'000, 1920, 1080, 0.5},
                                         {8'000'000, 1920, 1080, 1},
                                         {3'000'000, 1920, 1080, 0.75},
                                         {800'000, 1920, 1080, 0.375},
                                         {800'000, 3840, 2160, 0.375},
                                         {25'000'000, 640, 400, 1}}) {
    EXPECT_EQ(wanted_scale(c.rate, c.w, c.h), c.scale) << c.rate << " " << c.w;
  }
}

TEST(VideoScale, EncoderSidesAreEvenAndAtLeastTwo) {
  // 1080 * 0.375 is 405, so an odd side drops to 404; below, 1.125 and 0.375 are both raised to 2.
  EXPECT_EQ(video_size(1920, 1080, 0.375), (std::pair<std::uint32_t, std::uint32_t>{720, 404}));
  EXPECT_EQ(video_size(641, 401, 1), (std::pair<std::uint32_t, std::uint32_t>{640, 400}));
  EXPECT_EQ(video_size(3, 1, 0.375), (std::pair<std::uint32_t, std::uint32_t>{2, 2}));
}

}  // namespace
}  // namespace qm::session
