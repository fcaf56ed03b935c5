// The direct path between two computers on two home networks: each behind a router that
// translates addresses and drops what nobody inside asked for, datagrams lost between them,
// the STUN server (coturn) and the relay out in the middle. The two ends are processes of
// their own (quillmere-direct-driver), each started inside its computer's namespace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "client/direct/direct.hpp"
#include "tools/line_process.hpp"
#include "tools/relay/test_certificates.hpp"
#include "tools/relay/test_relay.hpp"
#include "tools/routed_nets.hpp"
#include "tools/scratch_folder.hpp"

extern char** environ;

namespace qm::direct {
namespace {

using namespace std::chrono_literals;
using qm::testing::LineProcess;
using qm::testing::RoutedNets;

constexpr std::uint16_t STUN_PORT = 3478;
const std::string DRIVER = std::string(QM_BINARY_DIR) + "/tools/quillmere-direct-driver";

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The networks with coturn and the test relay running in the middle.
class DirectEndToEndRouted : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
    if (std::system("command -v nft >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "nft (nftables) is not installed";
    }
    nets_ = std::make_unique<RoutedNets>();
    ASSERT_TRUE(nets_->ready()) << nets_->why();
    auto args = nets_->command(
        RoutedNets::Middle,
        {"/usr/bin/turnserver", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "--log-file",
         "stdout", "--simple-log", "--listening-ip", RoutedNets::service_address(),
         "--listening-port", std::to_string(STUN_PORT)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawnp(&stun_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    const auto certificates = testing::make_test_certificates(RoutedNets::service_address());
    std::ofstream(folder_ / "ca.pem") << certificates.authority;
    nets_->run(RoutedNets::Middle, [&] {
      relay_ = std::make_unique<testing::TestRelay>(
          0,
          testing::TestRelay::Identity{certificates.certificate, certificates.private_key,
                                       RoutedNets::service_address()},
          RoutedNets::service_address());
    });
    // coturn takes a moment to listen.
    bool answered = false;
    nets_->run(RoutedNets::Viewer, [&] {
      for (int i = 0; i < 40 && !answered; ++i) {
        auto offer = gather_candidates(stun(), {});
        answered = offer && !offer->candidates.empty() &&
                   offer->candidates.front().address_text() ==
                       RoutedNets::public_address(RoutedNets::ViewerRouter);
      }
    });
    ASSERT_TRUE(answered) << "coturn never answered";
  }

  void TearDown() override {
    relay_.reset();
    if (stun_ > 0) {
      kill(stun_, SIGTERM);
      waitpid(stun_, nullptr, 0);
    }
    nets_.reset();
  }

  static StunServer stun() { return {RoutedNets::service_address(), STUN_PORT}; }
  static std::string stun_option() {
    return RoutedNets::service_address() + ":" + std::to_string(STUN_PORT);
  }

  // A driver of `role` in the viewer's or the agent's namespace.
  std::unique_ptr<LineProcess> driver(RoutedNets::Place place, const std::string& role,
                                      std::vector<std::string> options) {
    std::vector<std::string> args{DRIVER, role, "--stun", stun_option()};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<LineProcess>(nets_->command(place, std::move(args)));
  }
  std::vector<std::string> relay_options() {
    return {"--relay", relay_->address(), "--ca", (folder_ / "ca.pem").string()};
  }

  std::unique_ptr<RoutedNets> nets_;
  pid_t stun_ = -1;
  testing::ScratchFolder folder_;
  std::unique_ptr<testing::TestRelay> relay_;
};

// STUN through the router names the router's outside address first, with the port the
// socket has inside (a Linux router keeps the port when it can).
TEST_F(DirectEndToEndRouted, StunNamesTheRoutersAddressFirst) {
  for (auto [computer, router] : {std::pair{RoutedNets::Viewer, RoutedNets::ViewerRouter},
                                  std::pair{RoutedNets::Agent, RoutedNets::AgentRouter}}) {
    nets_->run(computer, [&] {
      auto offer = gather_candidates(stun(), {});
      ASSERT_TRUE(offer) << offer.error().text();
      ASSERT_GE(offer->candidates.size(), 2u);
      sockaddr_storage own{};
      socklen_t length = sizeof own;
      getsockname(offer->socket.get(), reinterpret_cast<sockaddr*>(&own), &length);
      const auto local = SocketAddress::from_sockaddr(own);
      ASSERT_TRUE(local);
      EXPECT_EQ(offer->candidates[0].address_text(), RoutedNets::public_address(router));
      EXPECT_EQ(offer->candidates[0].port(), local->port());
      EXPECT_EQ(offer->candidates[1].address_text(), RoutedNets::inside_address(computer));
    });
  }
}

// Asks a driver and waits for its answer, which must begin with `expected`; the rest.
std::string expect(LineProcess& process, const std::string& line, const std::string& expected,
                   std::chrono::milliseconds limit = 40s) {
  const auto answer = process.ask(line, limit);
  EXPECT_TRUE(answer && answer->starts_with(expected))
      << line << ": " << answer.value_or("(nothing)");
  return answer && answer->starts_with(expected) ? answer->substr(expected.size()) : "";
}

// Paired through the relay, the session moves onto the direct path through both routers;
// frames and input go on there, and switching outside access off ends it.
TEST_F(DirectEndToEndRouted, SessionMovesOntoTheDirectPath) {
  for (int loss : {0, 5}) {
    SCOPED_TRACE(std::to_string(loss) + " % loss");
    ASSERT_TRUE(nets_->set_loss(loss));
    auto agent = driver(RoutedNets::Agent, "agent", relay_options());
    const auto code = agent->line(40s);
    ASSERT_TRUE(code && code->starts_with("code ")) << code.value_or("(nothing)");
    auto options = relay_options();
    options.push_back("--code");
    options.push_back(code->substr(5));
    auto viewer = driver(RoutedNets::Viewer, "viewer", options);
    const auto paired = viewer->line(40s);
    ASSERT_EQ(paired, "paired");
    ASSERT_EQ(viewer->ask("wait relayed", 40s), "relayed");
    const std::string took = expect(*viewer, "wait direct", "direct ", 60s);
    ASSERT_FALSE(took.empty());
    std::printf("[ figures ] %d %% loss: relayed to direct in %s ms\n", loss, took.c_str());
    expect(*viewer, "frames 3", "frames ");
    expect(*viewer, "input", "sent");
    bool arrived = false;
    for (int i = 0; i < 200 && !arrived; ++i) {
      arrived = expect(*agent, "inputs", "inputs ") != "0";
      if (!arrived) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(arrived);
    // The agent sees its viewer at the path's local end, never at an address outside.
    const auto peers = words(expect(*agent, "peers", "peers"));
    EXPECT_FALSE(peers.empty());
    for (const std::string& peer : peers) EXPECT_EQ(peer, "127.0.0.1");
    std::printf("[ figures ] %d %% loss: viewer %s, agent %s\n", loss,
                viewer->ask("rebuilt").value_or("").c_str(),
                agent->ask("rebuilt").value_or("").c_str());
    expect(*agent, "outside off", "ok");
    expect(*viewer, "wait ended", "ended");
    viewer->send("quit");
    agent->send("quit");
    EXPECT_EQ(viewer->finish(), 0);
    EXPECT_EQ(agent->finish(), 0);
  }
}

// Exact both ways under 5 % loss, with half-closes; lost stream bytes are rebuilt from spares
// before QUIC sends them again. QUIC hands stream bytes over in order only, so what can be
// rebuilt is the tail of a chunk (a bulk transfer) or a chunk of one shard (small writes,
// 10 ms apart: with no delay between the namespaces QUIC resends a loss within a round trip
// once a later packet is acknowledged, so only a loss with nothing soon after is left to
// the spares).
TEST_F(DirectEndToEndRouted, ExactBothWaysUnderLoss) {
  ASSERT_TRUE(nets_->set_loss(5));
  struct Case {
    const char* what;
    std::size_t bytes;
    std::size_t piece;
  };
  for (const Case& c :
       {Case{"4 MiB at once", 4 << 20, 0}, Case{"300-byte writes", 250 * 300, 300}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> options{"--bytes", std::to_string(c.bytes)};
    if (c.piece > 0) {
      options.push_back("--piece");
      options.push_back(std::to_string(c.piece));
    }
    auto viewer = driver(RoutedNets::Viewer, "offer", options);
    auto agent = driver(RoutedNets::Agent, "answer", options);
    const auto offered = viewer->line(20s);
    ASSERT_TRUE(offered && offered->starts_with("candidates ")) << offered.value_or("(nothing)");
    const auto answered = agent->ask("theirs " + offered->substr(11), 20s);
    ASSERT_TRUE(answered && answered->starts_with("candidates ")) << answered.value_or("(nothing)");
    ASSERT_TRUE(viewer->send("theirs " + answered->substr(11)));
    std::uint64_t shards = 0;
    std::uint64_t single = 0;
    for (auto* end : {viewer.get(), agent.get()}) {
      const auto done = words(end->line(90s).value_or(""));
      ASSERT_EQ(done.size(), 5u);
      EXPECT_EQ(done[1], std::to_string(c.bytes));
      EXPECT_EQ(done[2], "ok");
      // The viewer's local end, and the viewer as the agent sees it.
      EXPECT_EQ(done[3], "127.0.0.1");
      const auto counts = words(end->line(10s).value_or(""));
      ASSERT_EQ(counts.size(), 4u);
      shards += std::stoull(counts[2]);
      single += std::stoull(counts[3]);
      std::printf(
          "[ figures ] %s, %s: each way in %s ms, rebuilt %s bytes, %s shards, %s of "
          "them one-shard chunks\n",
          c.what, end == viewer.get() ? "viewer" : "agent", done[4].c_str(), counts[1].c_str(),
          counts[2].c_str(), counts[3].c_str());
    }
    if (c.piece == 0) {
      EXPECT_GT(shards - single, 0u) << "no chunk tail rebuilt";
    } else {
      EXPECT_GT(single, 0u) << "no one-shard chunk rebuilt";
    }
    EXPECT_EQ(viewer->finish(), 0);
    EXPECT_EQ(agent->finish(), 0);
  }
}

}  // namespace
}  // namespace qm::direct
