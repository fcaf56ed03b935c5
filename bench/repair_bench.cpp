// The repair coder beside bare Jerasure on the same shards with the same matrix (systematic
// Vandermonde over GF(2^16)): making recovery shards and rebuilding lost originals, for groups
// of k originals of S bytes with `count` recovery shards (the arguments k/count/S). MB/s of
// group data (k × S) as bytes_per_second. "Jerasure" rows are the floor (jerasure_matrix_encode
// and jerasure_matrix_decode); ours are `repair::encode` and `make_spares` (which also pads and
// packs the spare datagrams), `restore_originals` and the `Restorer` (stream pieces and spare
// datagrams in, the chunk out). Each rebuild loses `count` originals, the most the group mends.
// 84/21/394 is a 32 KiB chunk at 5 % loss with 1,200-byte datagrams, 328/120/100 the largest
// group our sender makes, 1024/255/394 the most a peer may ask of the coder.
#include <benchmark/benchmark.h>
#include <jerasure.h>
#include <jerasure/reed_sol.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "client/repair/repair.hpp"

namespace {

using qm::Bytes;
using qm::ByteView;
namespace repair = qm::repair;

constexpr int kWord = 16;
constexpr std::size_t kAlign = 16;

struct Group {
  std::size_t k;
  std::size_t count;
  std::size_t size;  // S
};

Group group_of(const benchmark::State& state) {
  return {static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
          static_cast<std::size_t>(state.range(2))};
}

Bytes originals(const Group& g) {
  Bytes out(g.k * g.size);
  std::uint32_t x = 12345;
  for (auto& byte : out) {
    x = x * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// The originals lost in every rebuild: `count` of them, spread over the group.
std::vector<std::size_t> lost(const Group& g) {
  std::vector<std::size_t> out;
  const std::size_t n = std::min(g.count, g.k);
  for (std::size_t j = 0; j < n; ++j) out.push_back(j * g.k / n);
  return out;
}

void finish(benchmark::State& state, const Group& g) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.k * g.size));
}

// ---- The floor: Jerasure's own calls on shards padded to its multiple of 8 ----

struct Free {
  void operator()(void* p) const { std::free(p); }
};

class Floor {
 public:
  explicit Floor(const Group& g)
      : g_(g),
        stride_((g.size + kAlign - 1) / kAlign * kAlign),
        memory_(std::aligned_alloc(kAlign, (g.k + g.count) * stride_)),
        matrix_(reed_sol_vandermonde_coding_matrix(static_cast<int>(g.k), static_cast<int>(g.count),
                                                   kWord)) {
    auto* base = static_cast<char*>(memory_.get());
    std::memset(base, 0, (g.k + g.count) * stride_);
    const Bytes data = originals(g);
    for (std::size_t i = 0; i < g.k; ++i) {
      data_.push_back(base + i * stride_);
      std::memcpy(data_.back(), data.data() + i * g.size, g.size);
    }
    for (std::size_t i = 0; i < g.count; ++i) coding_.push_back(base + (g.k + i) * stride_);
  }

  void encode() {
    jerasure_matrix_encode(static_cast<int>(g_.k), static_cast<int>(g_.count), kWord, matrix_.get(),
                           data_.data(), coding_.data(), static_cast<int>(stride_));
  }
  // Rebuilds the lost originals in place (their bytes are overwritten first).
  bool decode(std::vector<int>& erasures) {
    for (int index : erasures) {
      if (index >= 0) std::memset(data_[static_cast<std::size_t>(index)], 0, stride_);
    }
    return jerasure_matrix_decode(static_cast<int>(g_.k), static_cast<int>(g_.count), kWord,
                                  matrix_.get(), 1, erasures.data(), data_.data(), coding_.data(),
                                  static_cast<int>(stride_)) == 0;
  }

 private:
  Group g_;
  std::size_t stride_;
  std::unique_ptr<void, Free> memory_;
  std::unique_ptr<int, Free> matrix_;
  std::vector<char*> data_;
  std::vector<char*> coding_;
};

void BM_RepairEncodeJerasure(benchmark::State& state) {
  const Group g = group_of(state);
  (void)repair::encode(originals({1, 1, 2}), 1, 2, 1);  // builds the field's tables once
  Floor floor(g);
  for (auto _ : state) floor.encode();
  finish(state, g);
  state.SetLabel("floor");
}

void BM_RepairRebuildJerasure(benchmark::State& state) {
  const Group g = group_of(state);
  (void)repair::encode(originals({1, 1, 2}), 1, 2, 1);
  Floor floor(g);
  floor.encode();
  std::vector<int> erasures;
  for (std::size_t index : lost(g)) erasures.push_back(static_cast<int>(index));
  erasures.push_back(-1);
  for (auto _ : state) {
    if (!floor.decode(erasures)) state.SkipWithError("Jerasure couldn't decode");
  }
  finish(state, g);
  state.SetLabel("floor");
}

// ---- Ours ----

void BM_RepairEncode(benchmark::State& state) {
  const Group g = group_of(state);
  const Bytes data = originals(g);
  (void)repair::encode(data, g.k, g.size, g.count);  // the coding matrix, built once and kept
  for (auto _ : state) {
    auto recovery = repair::encode(data, g.k, g.size, g.count);
    if (!recovery) state.SkipWithError(recovery.error().text().c_str());
    benchmark::DoNotOptimize(recovery);
  }
  finish(state, g);
  state.SetLabel("ours: encode");
}

void BM_RepairRestoreOriginals(benchmark::State& state) {
  const Group g = group_of(state);
  const Bytes data = originals(g);
  auto recovery = repair::encode(data, g.k, g.size, g.count);
  if (!recovery) {
    state.SkipWithError(recovery.error().text().c_str());
    return;
  }
  const auto missing = lost(g);
  std::map<std::size_t, ByteView> kept;
  for (std::size_t i = 0; i < g.k; ++i) {
    if (std::find(missing.begin(), missing.end(), i) == missing.end())
      kept.emplace(i, ByteView(data).subspan(i * g.size, g.size));
  }
  std::map<std::size_t, ByteView> spares;
  for (std::size_t i = 0; i < g.count; ++i) spares.emplace(i, (*recovery)[i]);
  for (auto _ : state) {
    auto rebuilt = repair::restore_originals(g.k, g.count, kept, spares);
    if (!rebuilt || rebuilt->size() != missing.size()) state.SkipWithError("no rebuild");
    benchmark::DoNotOptimize(rebuilt);
  }
  finish(state, g);
  state.SetLabel("ours: restore_originals");
}

// A chunk of `span` bytes as the sender splits it: the maximum datagram and loss rate that
// give the group's k, count and S.
struct Chunk {
  std::size_t max_datagram;
  double loss;
};

Chunk chunk_for(const Group& g) {
  return g.size == 100 ? Chunk{repair::HEADER + repair::LEAST_ROOM, 0.2} : Chunk{1'200, 0.05};
}

void BM_RepairMakeSpares(benchmark::State& state) {
  const Group g = group_of(state);
  const Chunk chunk = chunk_for(g);
  const Bytes all = originals(g);
  const Bytes data(all.begin(), all.begin() + repair::PIECE);
  std::size_t made = 0;
  for (auto _ : state) {
    auto spares = repair::make_spares(0, data, chunk.max_datagram, chunk.loss);
    if (!spares) state.SkipWithError(spares.error().text().c_str());
    made = spares ? spares->size() : 0;
    benchmark::DoNotOptimize(spares);
  }
  finish(state, g);
  if (made * repair::SHARDS_PER_DATAGRAM < g.count) state.SkipWithError("not the group meant");
  state.SetLabel("ours: make_spares, a 32 KiB chunk");
}

// Stream pieces of one shard each with `count` of them lost, and the chunk's spares: the
// restorer delivers the whole chunk.
void BM_RepairRestorer(benchmark::State& state) {
  const Group g = group_of(state);
  const Chunk chunk = chunk_for(g);
  const Bytes all = originals(g);
  const Bytes data(all.begin(), all.begin() + repair::PIECE);
  auto spares = repair::make_spares(0, data, chunk.max_datagram, chunk.loss);
  if (!spares) {
    state.SkipWithError(spares.error().text().c_str());
    return;
  }
  const auto missing = lost(g);
  for (auto _ : state) {
    repair::Restorer restorer;
    for (std::size_t i = 0; i < g.k; ++i) {
      if (std::find(missing.begin(), missing.end(), i) != missing.end()) continue;
      const std::size_t at = i * g.size;
      (void)restorer.data(at, ByteView(data).subspan(at, std::min(g.size, data.size() - at)));
    }
    for (const Bytes& spare : *spares) restorer.spare(spare);
    restorer.restore();
    if (restorer.delivered() != data.size()) state.SkipWithError("the restorer left a gap");
    benchmark::DoNotOptimize(restorer.ready());
  }
  finish(state, g);
  state.SetLabel("ours: Restorer, a 32 KiB chunk");
}

// The largest group's coding matrix alone takes Jerasure seconds to build, and each rebuild
// inverts a 1,024 × 1,024 matrix: short runs (QM_BENCH_SHORT set) leave it out.
void groups(benchmark::internal::Benchmark* b) {
  b->ArgNames({"k", "count", "S"});
  b->Args({84, 21, 394})->Args({328, 120, 100});
  if (!std::getenv("QM_BENCH_SHORT")) b->Args({1024, 255, 394});
  b->Unit(benchmark::kMillisecond);
}
void chunks(benchmark::internal::Benchmark* b) {
  b->ArgNames({"k", "count", "S"});
  b->Args({84, 21, 394})->Args({328, 120, 100});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RepairEncodeJerasure)->Apply(groups);
BENCHMARK(BM_RepairEncode)->Apply(groups);
BENCHMARK(BM_RepairMakeSpares)->Apply(chunks);
BENCHMARK(BM_RepairRebuildJerasure)->Apply(groups);
BENCHMARK(BM_RepairRestoreOriginals)->Apply(groups);
BENCHMARK(BM_RepairRestorer)->Apply(chunks);

}  // namespace
