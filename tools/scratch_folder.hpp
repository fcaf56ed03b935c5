#pragma once

#include <filesystem>

#include "protocol/bytes.hpp"

namespace qm::testing {

// A new empty folder under the temporary folder, removed with everything in it at the end.
class ScratchFolder {
 public:
  ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Small file helpers for tests: they abort the test program on failure.
void write_bytes(const std::filesystem::path& path, ByteView bytes);
Bytes read_bytes(const std::filesystem::path& path);

}  // namespace qm::testing
