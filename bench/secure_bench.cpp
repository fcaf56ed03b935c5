// Throughput of the secure channel beside the raw cipher on the same buffers, and the time of
// one whole handshake over a socket pair.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <thread>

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

void BM_SecureChannelSendReceive(benchmark::State& state) {
  const Ends ends = socket_pair();
  auto pair = channels(ends);
  if (!pair) {
    state.SkipWithError(pair.error().text().c_str());
    return;
  }
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x42);
  // The sender runs ahead on its own thread, as the agent's frame loop does.
  const auto count = state.max_iterations;
  std::thread sender([&] {
    for (benchmark::IterationCount i = 0; i < count; ++i) {
      if (!pair->first.writer.send(message)) return;
    }
  });
  for (auto _ : state) {
    auto received = pair->second.reader.receive();
    if (!received || received->size() != message.size()) {
      state.SkipWithError("receive failed");
      break;
    }
    benchmark::DoNotOptimize(received->data());
  }
  ends.a->shutdown();
  ends.b->shutdown();
  sender.join();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SecureChannelSendReceive)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();

// The same work without chunking, framing or sockets: encrypt then decrypt the whole buffer.
void BM_RawChaCha20Poly1305(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Bytes message(size, 0x42);
  Bytes cipher(size + crypto_aead_chacha20poly1305_IETF_ABYTES), plain(size);
  std::uint8_t key[crypto_aead_chacha20poly1305_IETF_KEYBYTES] = {};
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
  for (auto _ : state) {
    unsigned long long length = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(cipher.data(), &length, message.data(), size, nullptr,
                                              0, nullptr, nonce, key);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, cipher.data(),
                                                  length, nullptr, 0, nonce, key) != 0) {
      state.SkipWithError("decrypt failed");
      break;
    }
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawChaCha20Poly1305)->Arg(64 << 10)->Arg(4 << 20);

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
