#pragma once

#include <filesystem>

#include "platform/keystore/keystore.hpp"

namespace qm::keystore {

// Items kept as files of their own in one private folder, for sessions where no Secret
// Service answers. The folder must be 0700 and each file 0600 (no bits for group or others),
// both owned by this user and neither a symbolic link; every read checks that again and
// refuses anything else, so a key that others could have read or replaced is never used.
class KeyFile final : public KeyStore {
 public:
  // `folder` must lie outside the settings folder, so that a copy of the settings never
  // carries the key that opens them.
  explicit KeyFile(std::filesystem::path folder);

  Result<std::optional<Bytes>> read(std::string_view service, std::string_view account) override;
  Result<void> store(std::string_view service, std::string_view account, ByteView secret) override;

  // The file that holds one item.
  std::filesystem::path item_path(std::string_view service, std::string_view account) const;

  // The folder used outside tests: "Quillmere keys" in the application data folder.
  static Result<std::filesystem::path> default_folder();

 private:
  std::filesystem::path folder_;
};

}  // namespace qm::keystore
