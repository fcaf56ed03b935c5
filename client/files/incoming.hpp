#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::files {

// A file arriving from the other side into a hidden partial file, renamed to a free name in
// its folder once complete. Dropping it unfinished removes the partial file.
class Incoming {
 public:
  // `name` comes from the other side: only its last path element is used, so a file can
  // land nowhere but in `folder`. Errors are whole sentences for the user.
  static Result<Incoming> create(const std::filesystem::path& folder, std::uint64_t id,
                                 std::string_view name, std::uint64_t size);

  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  // Writes the chunk when it starts where the last one ended and stays within the size;
  // the saved file's path once the file is complete, else nothing.
  Result<std::optional<std::filesystem::path>> add(std::uint64_t offset, ByteView bytes);

  std::uint64_t id() const { return id_; }
  const std::string& name() const { return name_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t received() const { return received_; }

 private:
  Incoming() = default;
  void discard();
  int fd_ = -1;
  std::uint64_t id_ = 0;
  std::string name_;
  std::uint64_t size_ = 0;
  std::uint64_t received_ = 0;
  std::filesystem::path folder_;
  std::filesystem::path partial_;
};

// The name a file from the other side is saved under: its last path element, without
// control characters; "file" when nothing usable is left.
std::string safe_file_name(std::string_view name);

}  // namespace qm::files
