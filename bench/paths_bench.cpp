// A byte stream on loopback over each path a session can take, in the same run: bridged
// through the test relay (viewer's join, relay, agent's relayed call), bridged over the
// direct path (QUIC with spares between this computer's own interface address and itself,
// local TCP ends on 127.0.0.1), and the floors: plain loopback TCP and raw loopback UDP.
// Throughput of 1 MiB blocks ("Tcp", "Udp" floors vs "Relay", "Direct" in the names, MB/s as
// bytes_per_second), and the round trip of one byte over 2,000 trips (median and 99th
// percentile in microseconds as counters).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "client/direct/direct.hpp"
#include "client/relay/relay.hpp"
#include "platform/net/socket.hpp"
#include "tools/relay/test_relay.hpp"

namespace {

using namespace std::chrono_literals;
using qm::net::Socket;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 1 << 20;
constexpr int kTrips = 2'000;
constexpr std::size_t kDatagram = 1'200;  // QUIC's least packet size, the path's usual one

// The two ends of one stream: `near` is the viewer's side, `far` the agent's.
struct Pair {
  std::unique_ptr<qm::testing::TestRelay> relay;
  std::optional<qm::relay::Host> host;
  std::optional<qm::direct::Meeting> meeting;
  std::optional<Socket> near;
  std::optional<Socket> far;
};

void no_delay(const Socket& socket) {
  const int on = 1;
  setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Takes the two ends once both are there; otherwise the benchmark says why it stopped.
Pair& take(benchmark::State& state, Pair& pair, qm::Result<Socket> near,
           qm::Result<std::optional<Socket>> far) {
  if (!near) {
    state.SkipWithError(near.error().text().c_str());
  } else if (!far || !*far) {
    state.SkipWithError("the far end never connected");
  } else {
    no_delay(*near);
    no_delay(**far);
    pair.near.emplace(std::move(*near));
    pair.far.emplace(std::move(**far));
  }
  return pair;
}

Pair tcp_pair(benchmark::State& state) {
  Pair pair;
  auto listener = qm::net::Listener::bind("127.0.0.1", 0);
  auto near = Socket::connect("127.0.0.1", listener->port(), 2s);
  take(state, pair, std::move(near), listener->accept(2s));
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
  take(state, pair, std::move(near), agent->accept(5s));
  return pair;
}

Pair direct_pair(benchmark::State& state) {
  Pair pair;
  // No STUN: the candidates are this computer's interface addresses.
  const qm::direct::StunServer none{"127.0.0.1", 9};
  qm::direct::Limits limits;
  limits.stun_rounds = 0;
  auto offer = qm::direct::gather_candidates(none, limits);
  if (!offer) {
    state.SkipWithError(offer.error().text().c_str());
    return pair;
  }
  if (offer->candidates.empty()) {
    state.SkipWithError("no usable interface address for the direct path");
    return pair;
  }
  auto agent = qm::net::Listener::bind("127.0.0.1", 0);
  auto answered = qm::direct::answer(offer->candidates, agent->port(), none, limits);
  if (!answered) {
    state.SkipWithError(answered.error().text().c_str());
    return pair;
  }
  pair.meeting.emplace(std::move(answered->meeting));
  auto local = std::move(*offer).connect(answered->candidates);
  if (!local) {
    state.SkipWithError(local.error().text().c_str());
    return pair;
  }
  auto near = Socket::connect("127.0.0.1", local->port(), 2s);
  // The agent learns of the stream from its first bytes, and only then dials its end.
  std::uint8_t hello = 0;
  if (near && !near->write_all(qm::ByteView(&hello, 1))) {
    state.SkipWithError("the direct path took no bytes");
    return pair;
  }
  take(state, pair, std::move(near), agent->accept(5s));
  if (pair.far && !pair.far->read_some(std::span(&hello, 1))) {
    state.SkipWithError("the direct path gave no bytes");
    pair.near.reset();
  }
  return pair;
}

void throughput(benchmark::State& state, Pair pair) {
  if (!pair.near) return;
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
    // Counted once the far end has it all, so a path's queues can't flatter the figure.
    while (received.load() < sent) std::this_thread::yield();
  }
  pair.near->shutdown();
  reader.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
}

void percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

double micros_since(Clock::time_point began) {
  return std::chrono::duration<double, std::micro>(Clock::now() - began).count();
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
    const auto began = Clock::now();
    if (!pair.near->write_all(qm::ByteView(&byte, 1))) break;
    if (!pair.near->read_some(std::span(&byte, 1))) break;
    micros.push_back(micros_since(began));
  }
  pair.near->shutdown();
  echo.join();
  percentiles(state, micros);
}

// ---- The raw UDP floor: two connected sockets on 127.0.0.1 ----

struct UdpPair {
  qm::direct::UdpSocket near;
  qm::direct::UdpSocket far;
};

std::optional<UdpPair> udp_pair(benchmark::State& state) {
  auto bound = [] {
    qm::direct::UdpSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket.get() >= 0)
      ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Room for a whole block, so the floor measures the path rather than drops.
    const int room = 4 << 20;
    if (setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
      setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return socket;
  };
  UdpPair pair{bound(), bound()};
  auto join = [](const qm::direct::UdpSocket& from, const qm::direct::UdpSocket& to) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    return getsockname(to.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           ::connect(from.get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
  };
  if (pair.near.get() < 0 || pair.far.get() < 0 || !join(pair.near, pair.far) ||
      !join(pair.far, pair.near)) {
    state.SkipWithError("couldn't make the loopback UDP sockets");
    return std::nullopt;
  }
  // Reads give up now and then, so a thread can see the run has ended and a lost reply
  // cannot hang it.
  timeval wait{0, 100'000};
  setsockopt(pair.far.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(pair.near.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return pair;
}

void udp_throughput(benchmark::State& state) {
  auto pair = udp_pair(state);
  if (!pair) return;
  std::vector<std::uint8_t> datagram(kDatagram, 0x5a);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(65'536);
    while (!done) {
      const ssize_t got = ::recv(pair->far.get(), buffer.data(), buffer.size(), 0);
      if (got > 0) received += static_cast<std::uint64_t>(got);
    }
  });
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < kBlock; at += kDatagram) {
      if (::send(pair->near.get(), datagram.data(), datagram.size(), 0) > 0) sent += kDatagram;
    }
    // Until the far end has the block, or nothing more came for 20 ms (datagrams dropped).
    std::uint64_t seen = received.load();
    auto quiet_since = Clock::now();
    while (seen < sent && Clock::now() - quiet_since < 20ms) {
      std::this_thread::yield();
      if (const auto now = received.load(); now != seen) {
        seen = now;
        quiet_since = Clock::now();
      }
    }
  }
  done = true;
  reader.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(received.load()));
  state.counters["lost_pct"] =
      sent == 0 ? 0.0
                : 100.0 * static_cast<double>(sent - std::min(sent, received.load())) /
                      static_cast<double>(sent);
  state.SetLabel("floor, " + std::to_string(kDatagram) + "-byte datagrams");
}

void udp_round_trip(benchmark::State& state) {
  auto pair = udp_pair(state);
  if (!pair) return;
  std::atomic<bool> done{false};
  std::thread echo([&] {
    std::uint8_t byte;
    while (!done) {
      if (::recv(pair->far.get(), &byte, 1, 0) == 1) (void)::send(pair->far.get(), &byte, 1, 0);
    }
  });
  std::vector<double> micros;
  std::uint8_t byte = 1;
  for (auto _ : state) {
    const auto began = Clock::now();
    if (::send(pair->near.get(), &byte, 1, 0) != 1) break;
    if (::recv(pair->near.get(), &byte, 1, 0) != 1) break;
    micros.push_back(micros_since(began));
  }
  done = true;
  echo.join();
  percentiles(state, micros);
}

void BM_ThroughputTcp(benchmark::State& state) {
  throughput(state, tcp_pair(state));
  state.SetLabel("floor");
}
void BM_ThroughputUdp(benchmark::State& state) {
  udp_throughput(state);
}
void BM_ThroughputRelay(benchmark::State& state) {
  throughput(state, relay_pair(state));
}
void BM_ThroughputDirect(benchmark::State& state) {
  throughput(state, direct_pair(state));
}
void BM_RoundTripTcp(benchmark::State& state) {
  round_trip(state, tcp_pair(state));
  state.SetLabel("floor");
}
void BM_RoundTripUdp(benchmark::State& state) {
  udp_round_trip(state);
  state.SetLabel("floor");
}
void BM_RoundTripRelay(benchmark::State& state) {
  round_trip(state, relay_pair(state));
}
void BM_RoundTripDirect(benchmark::State& state) {
  round_trip(state, direct_pair(state));
}

BENCHMARK(BM_ThroughputTcp)->UseRealTime();
BENCHMARK(BM_ThroughputUdp)->UseRealTime();
BENCHMARK(BM_ThroughputRelay)->UseRealTime();
BENCHMARK(BM_ThroughputDirect)->UseRealTime();
BENCHMARK(BM_RoundTripTcp)->UseRealTime()->Iterations(kTrips);
BENCHMARK(BM_RoundTripUdp)->UseRealTime()->Iterations(kTrips);
BENCHMARK(BM_RoundTripRelay)->UseRealTime()->Iterations(kTrips);
BENCHMARK(BM_RoundTripDirect)->UseRealTime()->Iterations(kTrips);

}  // namespace
