#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::files {

// One file being received: its chunks are written, in order, into a hidden
// ".quillmere-{id}.part" file in the destination folder, which is renamed to a free name
// there once the last byte arrived. Dropped unfinished, it deletes the hidden file.
// Owned by one map at a time; no lock of its own.
class Incoming {
 public:
  // Fails with "That file is larger than 4 GB", the system's text when the folder cannot
  // be made, or "Can't save files there".
  static Result<Incoming> create(const std::filesystem::path& folder, std::string_view name,
                                 std::uint64_t id, std::uint64_t size);

  Incoming(Incoming&& other) noexcept;
  Incoming& operator=(Incoming&& other) noexcept;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming();

  // Writes the chunk at `offset`. Gives the saved file's path once the file is complete,
  // nothing while more is to come. Fails with "Part of the file went missing", "There isn't
  // enough room for that file", "Can't save files there", "There are too many files with
  // that name" or the system's text of a failed rename.
  Result<std::optional<std::filesystem::path>> add(std::uint64_t offset, ByteView bytes);

  const std::string& name() const { return name_; }
  const std::filesystem::path& part_path() const { return part_path_; }
  std::uint64_t id() const { return id_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t received() const { return received_; }
  bool finished() const { return finished_; }

 private:
  Incoming() = default;
  Result<std::filesystem::path> reserve_name();
  void discard();

  std::string name_;
  std::filesystem::path part_path_;
  std::filesystem::path folder_;
  std::uint64_t id_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t received_ = 0;
  int fd_ = -1;
  bool finished_ = false;
};

}  // namespace qm::files
