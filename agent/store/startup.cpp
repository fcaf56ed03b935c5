/*
 * Works out where the settings live and readies them at start-up: the key store is opened, old
 * settings are brought over, then `protect` installs the vault. A failure in the first or last
 * step is returned; one in the middle is only logged.
 */
#include "agent/store/startup.hpp"

#include "agent/store/protect.hpp"
#include "platform/keystore/system.hpp"

namespace qm::store {

Result<SettingsFolders> settings_folders(const folders::Environment& env) {
  QM_TRY_ASSIGN(std::filesystem::path data, folders::application_data(env));
  return SettingsFolders{data / "Quillmere", data / "Solvarin"};
}

Result<bool> open_settings(const SettingsFolders& folders, std::ostream& log) {
  auto keys = keystore::open_system(folders.folder);
  if (!keys) return Error(std::string(kLockedAlert), std::move(keys).error());
  return open_settings(folders.former, folders.folder, **keys, log);
}

Result<bool> open_settings(const std::filesystem::path& former_folder,
                           const std::filesystem::path& folder, keystore::KeyStore& keys,
                           std::ostream& log, VaultSlot& slot) {
  // Must run before `protect`, which would make a new key in an empty store; `carry_over_key`
  // would then keep that key and nothing would be copied.
  if (auto brought = bring_over(former_folder, folder, keys); !brought) {
    log << "bringing over old settings: " << brought.error().text() << std::endl;
  }
  auto renewed = protect(folder, keys, slot);
  if (!renewed) return Error(std::string(kLockedAlert), std::move(renewed).error());
  return *renewed;
}

}  // namespace qm::store
