/*
 * MemoryReader serves a borrowed view piece by piece and MemoryWriter appends to the caller's
 * buffer, so stream code runs without sockets; the memory behind both must outlive them.
 */
#pragma once
// Byte streams over memory for the fuzz targets, which link the protocol library alone.

#include <algorithm>

#include "protocol/secure/stream.hpp"

namespace qm::fuzz {

class MemoryReader final : public secure::ReadStream {
 public:
  explicit MemoryReader(ByteView data) : data_(data) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> into) override {
    const std::size_t take = std::min(into.size(), data_.size());
    std::copy_n(data_.begin(), take, into.begin());
    // Once the view is empty, take is 0 and the read succeeds with 0 bytes; close() gets the same
    // result by dropping the view.
    data_ = data_.subspan(take);
    return take;
  }
  void set_deadline(std::optional<secure::Clock::time_point>) override {}
  void close() override { data_ = {}; }

 private:
  ByteView data_;
};

class MemoryWriter final : public secure::WriteStream {
 public:
  explicit MemoryWriter(Bytes& out) : out_(out) {}
  Result<void> write_all(ByteView bytes) override {
    if (closed_) return fail("write: closed");
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }
  void close() override { closed_ = true; }

 private:
  Bytes& out_;
  bool closed_ = false;
};

}  // namespace qm::fuzz
