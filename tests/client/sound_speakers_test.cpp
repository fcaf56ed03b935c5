// Plays through the real sound server that the test run starts (a null sink) and records
// what reached the sink from its monitor.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "client/sound/packer.hpp"
#include "client/sound/player.hpp"

namespace qm::sound {
namespace {

// `parec` recording the default sink's monitor as 48 kHz mono floats, ended when dropped.
class Recorder {
 public:
  // If the pipe or the fork fails, the members keep values that make `ok` false.
  Recorder() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp("parec", "parec", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
               "--latency-msec=20", "-d", "@DEFAULT_MONITOR@", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Only the read end stays open here. With the write end closed in this process, `read` sees
    // end of file when `parec` exits instead of blocking forever.
    fd_ = fds[0];
  }
  ~Recorder() {
    // The check matters: `kill` with a pid of -1 would signal every process this user may signal.
    // The wait then reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Tells only that the pipe and the fork worked. If `parec` cannot be run, the child exits with
  // 127 and `read` comes back short.
  bool ok() const { return pid_ > 0 && fd_ >= 0; }

  // Reads `count` samples (blocking; the monitor runs in real time).
  std::vector<float> read(std::size_t count) {
    std::vector<float> samples(count);
    auto* bytes = reinterpret_cast<char*>(samples.data());
    std::size_t have = 0, want = count * sizeof(float);
    while (have < want) {
      const ssize_t n = ::read(fd_, bytes + have, want - have);
      // End of file or an error ends the recording early; the result is then cut to the whole
      // samples that arrived.
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    samples.resize(have / sizeof(float));
    return samples;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Gives the relative power of `x` at `hz`, for samples at 48 kHz. It grows with the length of `x`,
// so compare only results from the same recording.
double power_at(const std::vector<float>& x, double hz) {
  // Goertzel filter over the whole recording.
  const double w = 2 * std::numbers::pi * hz / 48000;
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

TEST(SoundSpeakers, ToneThroughPackerAndPlayerReachesTheSink) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server in this run";
  auto player = Player::start();
  ASSERT_TRUE(player) << player.error().text();
  Recorder recorder;
  ASSERT_TRUE(recorder.ok());

  // Feeding needs its own thread because `read` blocks. It lasts 150 * 20 ms = 3 s, longer than
  // the 2 s being recorded.
  std::thread feeder([&] {
    auto packer = Packer::create();
    ASSERT_TRUE(packer);
    auto next = std::chrono::steady_clock::now();
    std::size_t i = 0;
    for (int packet = 0; packet < 150; ++packet) {  // 3 s, paced as the network would
      std::optional<Bytes> out;
      while (!out) {
        const float v = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * i++ / kRate);
        out = packer->push(v, v);
      }
      EXPECT_TRUE(player->play(*out));
      // Counts on from the start time, so a late wake-up does not shift the packets after it.
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  });
  const std::vector<float> recorded = recorder.read(48000 * 2);
  // Joined before the assertions below, since leaving the test with a joinable `std::thread` would
  // end the whole process.
  feeder.join();
  ASSERT_EQ(recorded.size(), 48000u * 2);
  EXPECT_FALSE(player->broken());

  double best_hz = 0, best = 0;
  for (double hz = 200; hz <= 1000; hz += 5) {
    const double p = power_at(recorded, hz);
    if (p > best) best = p, best_hz = hz;
  }
  double energy = 0;
  for (float v : recorded) energy += double{v} * v;
  // A sine of amplitude 0.5 has an RMS of about 0.35, so 0.05 leaves room for silence recorded
  // before the tone arrives.
  EXPECT_GT(std::sqrt(energy / recorded.size()), 0.05) << "the tone did not reach the sink";
  EXPECT_NEAR(best_hz, 440, 10);
}

}  // namespace
}  // namespace qm::sound
