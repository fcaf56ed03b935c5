#pragma once

#include <filesystem>
#include <ostream>
#include <string_view>

#include "agent/store/vault.hpp"
#include "platform/folders.hpp"
#include "platform/keystore/keystore.hpp"

namespace qm::store {

// The start of the alert that ends start-up when the settings can't be protected.
inline constexpr std::string_view kLockedAlert = "The keys to your computers are locked";
// The window's notice when sealed files had to be set aside.
inline constexpr std::string_view kKeyGoneNotice =
    "The key to your saved computers was gone from this computer's key store, so you'll have "
    "to pair them again.";

// The settings folder and the former name's folder, both in the application data folder.
struct SettingsFolders {
  std::filesystem::path folder;  // <application data>/Quillmere
  std::filesystem::path former;  // <application data>/Solvarin
};
Result<SettingsFolders> settings_folders(
    const folders::Environment& env = folders::process_environment());

// The settings folder's steps of start-up, run before any settings file is read (never in
// demo mode or the self-check): bring over the former folder once (a failure is printed to
// `log` as "bringing over old settings: {}" and start-up goes on), then protect the settings
// folder. A protect failure is the error "The keys to your computers are locked" around its
// cause, whose text is the alert; true means the viewer shows `kKeyGoneNotice`.
Result<bool> open_settings(const std::filesystem::path& former_folder,
                           const std::filesystem::path& folder, keystore::KeyStore& keys,
                           std::ostream& log, VaultSlot& slot = VAULT);

// The same with the user's own key store (`keystore::open_system`); failing to open that is
// part of the alert too.
Result<bool> open_settings(const SettingsFolders& folders, std::ostream& log);

}  // namespace qm::store
