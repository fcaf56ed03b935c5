// The cost of letting a known viewer in: accepting its connection over loopback, the opening
// with its saved credential (handshake and all), and the session's hello.
#include <benchmark/benchmark.h>

#include "agent/agent.hpp"
#include "bench/loopback_agent.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/secure/opening.hpp"

namespace {

using namespace std::chrono_literals;

using qm::bench::TemporaryFolder;

// Aborts if no connection is made within 5 seconds, as there is no error result to return. The
// timeouts on both halves turn a stalled exchange into an error instead of a hang.
qm::net::Halves connect(std::uint16_t port) {
  auto socket = qm::net::Socket::connect("127.0.0.1", port, 5s);
  if (!socket) std::abort();
  qm::net::Halves halves = qm::net::split(std::make_shared<qm::net::Socket>(std::move(*socket)));
  halves.reader->set_timeout(10s);
  halves.writer->set_timeout(10s);
  return halves;
}

void BM_KnownViewerOpening(benchmark::State& state) {
  TemporaryFolder folder;
  auto agent =
      qm::agent::Agent::start(qm::bench::loopback_demo_options(folder.path(), "Bench")).value();

  // Lives outside the block so that it outlasts the pairing's result, which is destroyed before
  // timing starts.
  qm::Credential credential;
  {
    qm::net::Halves halves = connect(agent->port());
    auto paired = qm::secure::pair_over_socket(std::move(halves.reader), std::move(halves.writer),
                                               agent->code(), "Bench viewer", [](auto&) {});
    if (!paired) {
      state.SkipWithError(paired.error().text().c_str());
      return;
    }
    credential = paired->credential;
  }

  // Every pass opens a new connection and drops it at the end, so closing this side is timed too.
  for (auto _ : state) {
    qm::net::Halves halves = connect(agent->port());
    auto channel = qm::secure::greet_with_credential(std::move(halves.reader),
                                                     std::move(halves.writer), credential);
    if (!channel) {
      state.SkipWithError(channel.error().text().c_str());
      break;
    }
    // Waiting for the hello puts the start of the session inside the pass; without it the pass
    // would end with the handshake.
    auto hello = channel->reader.receive();
    if (!hello) {
      state.SkipWithError(hello.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(hello);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // A rate counter is divided by the elapsed time: 1000 passes in 2 seconds show as 500.
  state.counters["connections/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  agent->stop();
}
// Wall time is needed because this thread mostly waits while the agent answers, which its own CPU
// time would not show.
BENCHMARK(BM_KnownViewerOpening)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
