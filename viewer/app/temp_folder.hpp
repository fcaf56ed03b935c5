#pragma once

#include <filesystem>
#include <memory>

#include "protocol/result.hpp"

namespace qm::viewer {

// A new folder under $TMPDIR (else /tmp), removed with everything in it when dropped.
class TempFolder {
 public:
  static Result<std::unique_ptr<TempFolder>> make();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace qm::viewer
