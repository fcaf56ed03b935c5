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
#include "tools/netns.hpp"

namespace {

using namespace std::chrono_literals;
using qm::net::Socket;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessage = 1'000;
constexpr auto kGap = 2ms;          // 500 messages a second
constexpr int kPerIteration = 250;  // half a second of messages
constexpr int kWarmUp = 50;         // not counted: the connection's start

struct LossyPath {
  std::optional<qm::direct::Meeting> meeting;
  std::optional<Socket> near;
  std::optional<Socket> far;
  std::string why;
};

// Meets across the two namespaces (viewer on side 0, agent on side 1) and connects the
// local ends.
LossyPath meet(const qm::testing::NetnsPair& link, bool spares) {
  LossyPath path;
  // The runtime's threads must start out here, on the host: threads made inside a
  // namespace would bind the local ends there.
  (void)qm::relay::runtime();
  const qm::direct::StunServer none{"127.0.0.1", 9};
  qm::direct::Limits limits;
  limits.stun_rounds = 0;
  limits.spares = spares;
  std::optional<qm::direct::Offer> offer;
  link.run(0, [&] {
    auto gathered = qm::direct::gather_candidates(none, limits);
    if (gathered) offer.emplace(std::move(*gathered));
  });
  if (!offer || offer->candidates.empty()) {
    path.why = "no candidate in the viewer's namespace";
    return path;
  }
  auto agent = qm::net::Listener::bind("127.0.0.1", 0);
  if (!agent) {
    path.why = agent.error().text();
    return path;
  }
  std::optional<qm::direct::Answer> answered;
  std::string failed;
  link.run(1, [&] {
    auto a = qm::direct::answer(offer->candidates, agent->port(), none, limits);
    if (a) {
      answered.emplace(std::move(*a));
    } else {
      failed = a.error().text();
    }
  });
  if (!answered) {
    path.why = "the agent's answer: " + failed;
    return path;
  }
  path.meeting.emplace(std::move(answered->meeting));
  auto local = std::move(*offer).connect(answered->candidates);
  if (!local) {
    path.why = "connecting: " + local.error().text();
    return path;
  }
  auto near = Socket::connect("127.0.0.1", local->port(), 2s);
  // The agent learns of the stream from its first bytes, and only then dials its end.
  std::uint8_t hello = 0;
  if (!near || !near->write_all(qm::ByteView(&hello, 1))) {
    path.why = "the viewer's local end";
    return path;
  }
  auto far = agent->accept(10s);
  if (!far || !*far || !(*far)->read_some(std::span(&hello, 1))) {
    path.why = "the agent's local end";
    return path;
  }
  for (const Socket* socket : {&*near, &**far}) {
    const int on = 1;
    setsockopt(socket->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  path.near.emplace(std::move(*near));
  path.far.emplace(std::move(**far));
  return path;
}

// The datagrams the loss rule dropped, from its counter.
double dropped(const qm::testing::NetnsPair& link) {
  const std::string command =
      "ip netns exec " + link.name(1) + " nft list chain inet qmloss input 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), pclose);
  if (!out) return 0;
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out.get())) text += buffer;
  const auto at = text.find("packets ");
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + 8);
}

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
  if (loss > 0) {
    const std::string nft = "nft ";
    const std::string steps[] = {
        nft + "add table inet qmloss",
        nft + "'add chain inet qmloss input { type filter hook input priority 0; }'",
        nft + "add rule inet qmloss input meta l4proto udp numgen random mod 100 '<' " +
            std::to_string(loss) + " counter drop",
    };
    for (const std::string& step : steps) {
      if (link.shell(1, step + " >/dev/null 2>&1") != 0)
        return state.SkipWithError("couldn't set the loss with nftables");
    }
  }
  LossyPath path = meet(link, spares);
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
  if (loss > 0) state.counters["dropped"] = dropped(link);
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
