#include "agent/store/startup.hpp"

#include "agent/store/protect.hpp"

namespace qm::store {

Result<bool> open_settings(const std::filesystem::path& former_folder,
                           const std::filesystem::path& folder, keystore::KeyStore& keys,
                           std::ostream& log, VaultSlot& slot) {
  if (auto brought = bring_over(former_folder, folder, keys); !brought) {
    log << "bringing over old settings: " << brought.error().text() << std::endl;
  }
  auto renewed = protect(folder, keys, slot);
  if (!renewed) return Error(std::string(kLockedAlert), std::move(renewed).error());
  return *renewed;
}

}  // namespace qm::store
