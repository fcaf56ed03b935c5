// The direct path over a link that drops a share of the datagrams toward the agent, between
// two network namespaces of the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tools/lossy_path.hpp"

namespace qm::direct {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Small messages at a steady rate, as input and pointer updates go, at a loss so heavy that
// two spares in a row are often lost: spares must never fill the congestion window, since the
// library sends no probe after packets that carry only a datagram, and the stream would stall.
TEST(DirectPath, SparesNeverStallTheStreamUnderHeavyLoss) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nftables is not installed";
  qm::testing::NetnsPair link("10.231.22");
  ASSERT_TRUE(link.ready()) << link.why();
  ASSERT_TRUE(qm::testing::drop_udp(link, 1, 20));
  qm::testing::LossyPath path = qm::testing::meet_across(link, true);
  ASSERT_TRUE(path.near) << path.why;

  constexpr int kMessages = 1'500;
  constexpr std::size_t kSize = 1'000;
  int arrived = 0;
  std::string failed;
  std::thread reader([&] {
    std::vector<std::uint8_t> message(kSize);
    for (; arrived < kMessages; ++arrived) {
      std::size_t have = 0;
      while (have < kSize) {
        auto got = path.far->read_some(std::span(message).subspan(have), Clock::now() + 10s);
        if (!got || *got == 0) {
          failed = got ? "the stream ended" : got.error().text();
          return;
        }
        have += *got;
      }
      for (std::uint8_t byte : message) {
        if (byte != static_cast<std::uint8_t>(arrived)) {
          failed = "message " + std::to_string(arrived) + " came wrong";
          return;
        }
      }
    }
  });
  std::vector<std::uint8_t> message(kSize);
  auto next = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    std::this_thread::sleep_until(next);
    next += 2ms;
    std::memset(message.data(), static_cast<std::uint8_t>(i), kSize);
    if (!path.near->write_all(message, Clock::now() + 10s)) break;
  }
  reader.join();
  EXPECT_EQ(arrived, kMessages) << failed;
  EXPECT_GT(qm::testing::dropped_udp(link, 1), 0);
}

}  // namespace
}  // namespace qm::direct
