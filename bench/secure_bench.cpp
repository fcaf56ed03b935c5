// Throughput of the secure channel beside its one-core ceiling (the raw cipher sealing only and
// opening only chunk-sized pieces), and the time of one whole handshake over a socket pair.
// Run it in a process of its own (--benchmark_filter=Secure|RawSeal|RawOpen): other
// benchmarks leave the allocator and caches warm in ways the program's connections are not.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <thread>

#include "bench/allocations.hpp"

#include "platform/net/socket.hpp"
#include "protocol/secure/channel.hpp"
#include "protocol/secure/handshake.hpp"

namespace qm {
namespace {

struct Ends {
  std::shared_ptr<net::Socket> a, b;
};

Ends socket_pair() {
  auto pair = net::Socket::pair();
  if (!pair) std::abort();
  return {std::make_shared<net::Socket>(std::move(pair->first)),
          std::make_shared<net::Socket>(std::move(pair->second))};
}

Result<std::pair<secure::SecureChannel, secure::SecureChannel>> channels(const Ends& ends) {
  const secure::noise::Key psk{};
  auto a = net::split(ends.a);
  auto b = net::split(ends.b);
  Result<secure::SecureChannel> responder = fail("not run");
  std::thread agent(
      [&] { responder = secure::handshake(std::move(b.reader), std::move(b.writer), psk, false); });
  auto initiator = secure::handshake(std::move(a.reader), std::move(a.writer), psk, true);
  agent.join();
  if (!initiator) return std::move(initiator).error();
  if (!responder) return std::move(responder).error();
  return std::pair(std::move(*initiator), std::move(*responder));
}

// Counts the calls that reach the socket, each one at least one system call.
class CountedReader final : public secure::ReadStream {
 public:
  CountedReader(std::unique_ptr<secure::ReadStream> inner, std::atomic<std::uint64_t>& calls)
      : inner_(std::move(inner)), calls_(calls) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> into) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    return inner_->read_some(into);
  }
  void set_deadline(std::optional<secure::Clock::time_point> d) override {
    inner_->set_deadline(d);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<secure::ReadStream> inner_;
  std::atomic<std::uint64_t>& calls_;
};

class CountedWriter final : public secure::WriteStream {
 public:
  CountedWriter(std::unique_ptr<secure::WriteStream> inner, std::atomic<std::uint64_t>& calls)
      : inner_(std::move(inner)), calls_(calls) {}
  Result<void> write_all(ByteView bytes) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    return inner_->write_all(bytes);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<secure::WriteStream> inner_;
  std::atomic<std::uint64_t>& calls_;
};

// The channel end to end over a socket pair, the receiver reusing one message buffer as the
// program's readers do. Reported beside it: reads and writes reaching the socket per message
// and heap allocations per message (both threads) in the timed part.
void BM_SecureChannelSendReceive(benchmark::State& state) {
  const Ends ends = socket_pair();
  std::atomic<std::uint64_t> reads{0}, writes{0};
  const secure::noise::Key psk{};
  auto a = net::split(ends.a);
  auto b = net::split(ends.b);
  Result<secure::SecureChannel> responder = fail("not run");
  std::thread agent([&] {
    responder = secure::handshake(std::make_unique<CountedReader>(std::move(b.reader), reads),
                                  std::move(b.writer), psk, false);
  });
  auto initiator = secure::handshake(
      std::move(a.reader), std::make_unique<CountedWriter>(std::move(a.writer), writes), psk, true);
  agent.join();
  if (!initiator || !responder) {
    state.SkipWithError("handshake failed");
    return;
  }
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x42);
  // The sender runs ahead on its own thread, as the agent's frame loop does; one warm-up
  // message first, so the counts show the steady state.
  const auto count = state.max_iterations + 1;
  std::thread sender([&] {
    for (benchmark::IterationCount i = 0; i < count; ++i) {
      if (!initiator->writer.send(message)) return;
    }
  });
  Bytes received;
  if (!responder->reader.receive(received)) state.SkipWithError("receive failed");
  const std::uint64_t reads_before = reads.load(), writes_before = writes.load();
  const std::uint64_t allocations_before = bench::allocations();
  for (auto _ : state) {
    if (!responder->reader.receive(received) || received.size() != message.size()) {
      state.SkipWithError("receive failed");
      break;
    }
    benchmark::DoNotOptimize(received.data());
  }
  const double allocations = static_cast<double>(bench::allocations() - allocations_before);
  sender.join();
  ends.a->shutdown();
  ends.b->shutdown();
  const auto n = static_cast<double>(state.iterations());
  state.counters["reads/msg"] = static_cast<double>(reads.load() - reads_before) / n;
  state.counters["writes/msg"] = static_cast<double>(writes.load() - writes_before) / n;
  state.counters["allocs/msg"] = allocations / n;
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SecureChannelSendReceive)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();

// The channel's ceiling on one core: ChaCha20-Poly1305 over chunk-sized pieces, sealing only
// and opening only. The channel's two ends run on two threads, so the slower of the two is
// the most it can move.
constexpr std::size_t kChunkPlain = 1 + secure::CHUNK_LIMIT;

void BM_RawSealChunks(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  Bytes buffer(secure::CHUNK_CIPHERTEXT_LIMIT, 0x42);
  std::uint8_t key[crypto_aead_chacha20poly1305_IETF_KEYBYTES] = {};
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
  for (auto _ : state) {
    unsigned long long length = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(buffer.data(), &length, buffer.data(), kChunkPlain,
                                              nullptr, 0, nullptr, nonce, key);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(secure::CHUNK_LIMIT));
}
BENCHMARK(BM_RawSealChunks);

void BM_RawOpenChunks(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  const Bytes plain(kChunkPlain, 0x42);
  Bytes cipher(secure::CHUNK_CIPHERTEXT_LIMIT), out(kChunkPlain);
  std::uint8_t key[crypto_aead_chacha20poly1305_IETF_KEYBYTES] = {};
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
  unsigned long long length = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(cipher.data(), &length, plain.data(), kChunkPlain,
                                            nullptr, 0, nullptr, nonce, key);
  for (auto _ : state) {
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, cipher.data(),
                                                  length, nullptr, 0, nonce, key) != 0) {
      state.SkipWithError("decrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(secure::CHUNK_LIMIT));
}
BENCHMARK(BM_RawOpenChunks);

void BM_Handshake(benchmark::State& state) {
  for (auto _ : state) {
    const Ends ends = socket_pair();
    auto pair = channels(ends);
    if (!pair) {
      state.SkipWithError(pair.error().text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_Handshake)->UseRealTime();

}  // namespace
}  // namespace qm
