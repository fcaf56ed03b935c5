#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/keystore/keystore.hpp"

namespace qm::keystore {

// The file beside the settings that names the key store in use.
inline constexpr std::string_view kRecordName = ".keystore";

// How the key store of this user is reached; the real ones are given by `open_system`.
struct Backends {
  // True when a Secret Service answers, false when definitely none does.
  std::function<Result<bool>()> secret_service_answers;
  std::function<std::unique_ptr<KeyStore>()> secret_service;
  std::function<std::unique_ptr<KeyStore>()> key_file;
};

// The key store named by the record file at `record`. Without a record (the first run) it is
// the Secret Service when one answers and the key file when none does, and that choice is
// written to the record. Once recorded the choice never changes by itself: a Secret Service
// that held the key and doesn't answer now is that store's error, never a switch to a key
// file that has no key (which would make a new key and lose every sealed file).
Result<std::unique_ptr<KeyStore>> open_recorded(const std::filesystem::path& record,
                                                const Backends& backends);

// The user's key store for the settings in `settings_folder`: the Secret Service on the
// session bus or a key file under the application data folder, recorded in the settings
// folder's record file.
Result<std::unique_ptr<KeyStore>> open_system(const std::filesystem::path& settings_folder);

}  // namespace qm::keystore
