// Delivery delay over a lossy direct path: the viewer and the agent each in a network
// namespace of their own, joined by a veth pair, with a share of the UDP datagrams arriving
// at the agent's side dropped at random (nftables). The local TCP ends stay on the host's
// 127.0.0.1; one process holds both, since a UDP socket made in a namespace stays there.
// Small messages go from the viewer's local end at a steady rate; the delay is from the write
// until the agent's local end reads the whole message (median and 99th percentile in
// microseconds). Rows: the loss in percent and whether this end sends spares ("repair on"
// is ours; "repair off" leaves every loss to QUIC's retransmission, and 0 % loss is the
// floor). The veth adds no delay of its own, so QUIC notices a loss within about a
// message's gap. Needs root; otherwise each row says it skipped and why.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "client/direct/direct.hpp"
#include "client/relay/runtime.hpp"
#include "platform/net/socket.hpp"
#include "tools/lossy_path.hpp"

namespace {

using namespace std::chrono_literals;
using qm::net::Socket;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessage = 1'000;
constexpr auto kGap = 2ms;          // 500 messages a second
constexpr int kPerIteration = 250;  // half a second of messages
constexpr int kWarmUp = 50;         // not counted: the connection's start

// A whole message; false at the end, or on an error such as nothing coming for 10 s (the
// path stalled).
bool read_exactly(Socket& socket, std::span<std::uint8_t> into, std::string& failed) {
  std::size_t have = 0;
  while (have < into.size()) {
    auto got = socket.read_some(into.subspan(have), Clock::now() + 10s);
    if (!got) failed = got.error().text();
    if (!got || *got == 0) return false;
    have += *got;
  }
  return true;
}

void delivery_delay(benchmark::State& state) {
  const int loss = static_cast<int>(state.range(0));
  const bool spares = state.range(1) != 0;
  qm::testing::NetnsPair link("10.231.21");
  if (!link.ready()) return state.SkipWithError(link.why().c_str());
  if (loss > 0 && !qm::testing::drop_udp(link, 1, loss))
    return state.SkipWithError("couldn't set the loss with nftables");
  qm::testing::LossyPath path = qm::testing::meet_across(link, spares);
  if (!path.near) return state.SkipWithError(path.why.c_str());

  std::vector<double> micros;
  bool broken = false;
  std::string failed;
  int sent = 0;
  std::thread reader([&] {
    std::vector<std::uint8_t> message(kMessage);
    for (int i = 0; i < kWarmUp; ++i) {
      if (!read_exactly(*path.far, message, failed)) return;
    }
    while (read_exactly(*path.far, message, failed)) {
      std::int64_t stamp = 0;
      std::memcpy(&stamp, message.data(), sizeof stamp);
      const auto sent = Clock::time_point(Clock::duration(stamp));
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
  });
  std::vector<std::uint8_t> message(kMessage, 0x5a);
  auto next = Clock::now();
  auto send = [&](int messages) {
    for (int i = 0; i < messages && !broken; ++i) {
      std::this_thread::sleep_until(next);
      next += kGap;
      const std::int64_t stamp = Clock::now().time_since_epoch().count();
      std::memcpy(message.data(), &stamp, sizeof stamp);
      // The deadline keeps a stalled path from holding the writer for ever.
      broken = !path.near->write_all(message, Clock::now() + 10s);
      if (!broken) ++sent;
    }
  };
  send(kWarmUp);
  for (auto _ : state) send(kPerIteration);
  path.near->shutdown();
  reader.join();
  const int arrived = static_cast<int>(micros.size()) + kWarmUp;
  if (broken || !failed.empty() || arrived != sent) {
    const std::string why = "the path broke (" + (failed.empty() ? "ended early" : failed) +
                            ") after " + std::to_string(arrived) + " of " + std::to_string(sent) +
                            " messages";
    return state.SkipWithError(why.c_str());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["messages"] = static_cast<double>(micros.size());
  }
  if (loss > 0) state.counters["dropped"] = qm::testing::dropped_udp(link, 1);
  std::string label = std::to_string(loss) + " % loss, repair " + (spares ? "on" : "off");
  if (loss == 0)
    label += " (floor)";
  else if (spares)
    label += " (ours)";
  state.SetLabel(label);
}

BENCHMARK(delivery_delay)
    ->Name("BM_DirectDeliveryDelay")
    ->ArgNames({"loss_pct", "repair"})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({5, 0})
    ->Args({5, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
