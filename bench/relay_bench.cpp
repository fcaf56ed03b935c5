// A byte stream bridged through the test relay on loopback (viewer's join, relay, agent's
// relayed call), beside plain loopback TCP in the same run as the floor: throughput of
// 1 MiB blocks ("relay" vs "tcp" in the names, MB/s as bytes_per_second), and the round
// trip of one byte (median and 99th percentile in microseconds as counters).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "client/relay/relay.hpp"
#include "platform/net/socket.hpp"
#include "tools/relay/test_relay.hpp"

namespace {

using namespace std::chrono_literals;
using qm::net::Socket;

// The two ends of one stream: `near` is the viewer's side, `far` the agent's.
struct Pair {
  std::unique_ptr<qm::testing::TestRelay> relay;
  std::optional<qm::relay::Host> host;
  std::optional<Socket> near;
  std::optional<Socket> far;
};

Pair tcp_pair() {
  Pair pair;
  auto listener = qm::net::Listener::bind("127.0.0.1", 0);
  auto near = Socket::connect("127.0.0.1", listener->port(), 2s);
  auto far = listener->accept(2s);
  pair.near.emplace(std::move(*near));
  pair.far.emplace(std::move(**far));
  return pair;
}

Pair relay_pair(benchmark::State& state) {
  Pair pair;
  pair.relay = std::make_unique<qm::testing::TestRelay>();
  setenv(qm::relay::ADDRESS_VARIABLE, pair.relay->address().c_str(), 1);
  auto agent = qm::net::Listener::bind("127.0.0.1", 0);
  pair.host.emplace(qm::relay::Host::start(std::string(64, 'b'), "BNCH", agent->port(), {},
                                           [](std::string_view) {}));
  pair.relay->wait_for([&] { return pair.host->room().has_value(); });
  auto joined = qm::relay::runtime().block_on(qm::relay::join_relay("BNCH"));
  if (!joined) {
    state.SkipWithError(joined.error().text().c_str());
    return pair;
  }
  auto near = Socket::connect("127.0.0.1", joined->local.port(), 2s);
  auto far = agent->accept(5s);
  pair.near.emplace(std::move(*near));
  pair.far.emplace(std::move(**far));
  return pair;
}

void throughput(benchmark::State& state, Pair pair) {
  if (!pair.near) return;
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::uint8_t> block(kBlock, 0x5a);
  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(256 * 1024);
    while (true) {
      auto got = pair.far->read_some(buffer);
      if (!got || *got == 0) return;
      received += *got;
    }
  });
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (!pair.near->write_all(block)) break;
    sent += kBlock;
    // Counted once the far end has it all, so the relay's queues can't flatter the figure.
    while (received.load() < sent) std::this_thread::yield();
  }
  pair.near->shutdown();
  reader.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
}

void round_trip(benchmark::State& state, Pair pair) {
  if (!pair.near) return;
  std::thread echo([&] {
    std::uint8_t byte;
    while (true) {
      auto got = pair.far->read_some(std::span(&byte, 1));
      if (!got || *got == 0) return;
      if (!pair.far->write_all(qm::ByteView(&byte, 1))) return;
    }
  });
  std::vector<double> micros;
  std::uint8_t byte = 1;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    if (!pair.near->write_all(qm::ByteView(&byte, 1))) break;
    if (!pair.near->read_some(std::span(&byte, 1))) break;
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
            .count());
  }
  pair.near->shutdown();
  echo.join();
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_ThroughputTcp(benchmark::State& state) {
  throughput(state, tcp_pair());
}
void BM_ThroughputRelay(benchmark::State& state) {
  throughput(state, relay_pair(state));
}
void BM_RoundTripTcp(benchmark::State& state) {
  round_trip(state, tcp_pair());
}
void BM_RoundTripRelay(benchmark::State& state) {
  round_trip(state, relay_pair(state));
}

BENCHMARK(BM_ThroughputTcp)->UseRealTime();
BENCHMARK(BM_ThroughputRelay)->UseRealTime();
BENCHMARK(BM_RoundTripTcp)->UseRealTime();
BENCHMARK(BM_RoundTripRelay)->UseRealTime();

}  // namespace
