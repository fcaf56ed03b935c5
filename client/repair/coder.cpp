// Reed-Solomon over GF(2^16) with Jerasure's systematic Vandermonde matrix. Only our two ends
// meet, so any systematic code that both run works; shards are treated as 16-bit words in
// this machine's byte order, word by word, so zero padding leaves the first S bytes of every
// recovery shard unchanged.
#include <jerasure.h>
#include <jerasure/reed_sol.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

#include "client/repair/repair.hpp"

namespace qm::repair {
namespace {

constexpr int WORD = 16;
constexpr std::size_t MOST_COUNT = 255;
// Jerasure wants region sizes in whole longs; 16 keeps every shard equally aligned for the
// field's vector code.
constexpr std::size_t ALIGN = 16;

std::size_t padded(std::size_t size) {
  return (size + ALIGN - 1) / ALIGN * ALIGN;
}

struct FreeMatrix {
  void operator()(int* matrix) const { std::free(matrix); }
};
using Matrix = std::unique_ptr<int, FreeMatrix>;

// The field's tables are built lazily by the library, unguarded: build them once here.
// Its XOR of regions (rows of ones) goes through the tables of GF(2^32).
void prepare_field() {
  static std::once_flag once;
  std::call_once(once, [] {
    galois_init_default_field(WORD);
    galois_init_default_field(32);
  });
}

// The coding matrices last used, each built once: building one costs far more than using it.
class Matrices {
 public:
  std::shared_ptr<const int> get(int k, int m) {
    prepare_field();
    std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->k == k && it->m == m) {
        kept_.splice(kept_.begin(), kept_, it);
        return kept_.front().matrix;
      }
    }
    int* made = reed_sol_vandermonde_coding_matrix(k, m, WORD);
    if (!made) return nullptr;
    std::shared_ptr<const int> matrix(made, [](const int* p) { std::free(const_cast<int*>(p)); });
    kept_.push_front(Entry{k, m, matrix});
    if (kept_.size() > 16) kept_.pop_back();
    return matrix;
  }

 private:
  struct Entry {
    int k;
    int m;
    std::shared_ptr<const int> matrix;
  };
  std::mutex mutex_;
  std::list<Entry> kept_;
};

Matrices& matrices() {
  static Matrices shared;
  return shared;
}

// Shards of one size in one aligned block, each zero-padded to a multiple of ALIGN.
class Block {
 public:
  Block(std::size_t shards, std::size_t size)
      : stride_(padded(size)),
        memory_(static_cast<std::uint8_t*>(
            std::aligned_alloc(ALIGN, std::max<std::size_t>(shards * stride_, ALIGN)))) {
    if (memory_) std::memset(memory_.get(), 0, shards * stride_);
  }
  explicit operator bool() const { return memory_ != nullptr; }
  char* at(std::size_t index) { return reinterpret_cast<char*>(memory_.get() + index * stride_); }
  int region() const { return static_cast<int>(stride_); }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::size_t stride_;
  std::unique_ptr<std::uint8_t, Free> memory_;
};

}  // namespace

bool coder_supports(std::size_t k, std::size_t count) {
  return k >= 1 && k <= MOST_ORIGINALS && count >= 1 && count <= MOST_COUNT;
}

Result<std::vector<Bytes>> encode(ByteView originals, std::size_t k, std::size_t shard_size,
                                  std::size_t count) {
  if (!coder_supports(k, count)) return fail("the coder takes no such group");
  if (shard_size == 0 || shard_size % 2 != 0 || originals.size() != k * shard_size) {
    return fail("shards of the wrong size");
  }
  auto matrix = matrices().get(static_cast<int>(k), static_cast<int>(count));
  Block data(k, shard_size);
  Block coding(count, shard_size);
  if (!matrix || !data || !coding) return fail("out of memory for the coder");
  std::vector<char*> data_ptrs(k);
  std::vector<char*> coding_ptrs(count);
  for (std::size_t i = 0; i < k; ++i) {
    data_ptrs[i] = data.at(i);
    std::memcpy(data_ptrs[i], originals.data() + i * shard_size, shard_size);
  }
  for (std::size_t i = 0; i < count; ++i) coding_ptrs[i] = coding.at(i);
  jerasure_matrix_encode(static_cast<int>(k), static_cast<int>(count), WORD,
                         const_cast<int*>(matrix.get()), data_ptrs.data(), coding_ptrs.data(),
                         data.region());
  std::vector<Bytes> recovery(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto* start = reinterpret_cast<const std::uint8_t*>(coding_ptrs[i]);
    recovery[i].assign(start, start + shard_size);
  }
  return recovery;
}

Result<std::map<std::size_t, Bytes>> restore_originals(
    std::size_t k, std::size_t count, const std::map<std::size_t, ByteView>& originals,
    const std::map<std::size_t, ByteView>& recovery) {
  if (!coder_supports(k, count)) return fail("the coder takes no such group");
  std::map<std::size_t, Bytes> missing;
  if (recovery.empty()) {
    if (originals.size() == k) return missing;
    return fail("too few shards");
  }
  const std::size_t shard_size = recovery.begin()->second.size();
  if (shard_size == 0 || shard_size % 2 != 0) return fail("shards of the wrong size");
  for (const auto& [index, bytes] : originals) {
    if (index >= k) return fail("a shard index out of range");
    if (bytes.size() != shard_size) return fail("shards of different sizes");
  }
  for (const auto& [index, bytes] : recovery) {
    if (index >= count) return fail("a shard index out of range");
    if (bytes.size() != shard_size) return fail("shards of different sizes");
  }
  if (originals.size() == k) return missing;
  if (originals.size() + recovery.size() < k) return fail("too few shards");

  auto matrix = matrices().get(static_cast<int>(k), static_cast<int>(count));
  Block data(k, shard_size);
  Block coding(count, shard_size);
  if (!matrix || !data || !coding) return fail("out of memory for the coder");
  std::vector<char*> data_ptrs(k);
  std::vector<char*> coding_ptrs(count);
  std::vector<int> erased(k + count, 1);
  for (std::size_t i = 0; i < k; ++i) data_ptrs[i] = data.at(i);
  for (std::size_t i = 0; i < count; ++i) coding_ptrs[i] = coding.at(i);
  for (const auto& [index, bytes] : originals) {
    std::memcpy(data_ptrs[index], bytes.data(), shard_size);
    erased[index] = 0;
  }
  for (const auto& [index, bytes] : recovery) {
    std::memcpy(coding_ptrs[index], bytes.data(), shard_size);
    erased[k + index] = 0;
  }
  // Only the missing originals are computed; Jerasure's own decode would also re-encode
  // every recovery shard not held.
  std::vector<int> decoding(k * k);
  std::vector<int> ids(k);
  if (jerasure_make_decoding_matrix(static_cast<int>(k), static_cast<int>(count), WORD,
                                    const_cast<int*>(matrix.get()), erased.data(), decoding.data(),
                                    ids.data()) != 0) {
    return fail("the shards do not determine the group");
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (!erased[i]) continue;
    jerasure_matrix_dotprod(static_cast<int>(k), WORD, decoding.data() + k * i, ids.data(),
                            static_cast<int>(i), data_ptrs.data(), coding_ptrs.data(),
                            data.region());
    auto* start = reinterpret_cast<const std::uint8_t*>(data_ptrs[i]);
    missing.emplace(i, Bytes(start, start + shard_size));
  }
  return missing;
}

}  // namespace qm::repair
