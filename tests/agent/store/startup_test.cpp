#include "agent/store/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "agent/store/sealed.hpp"
#include "platform/keystore/key_file.hpp"
#include "platform/keystore/secret_service.hpp"
#include "platform/keystore/system.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::store {
namespace {

using testing::read_bytes;
using testing::ScratchFolder;
using testing::write_bytes;

// The whole start-up against the user's real key store: under scripts/with-services that is
// gnome-keyring on a private session bus, so the key lands in the Secret Service.
TEST(StartUpTest, SealsWithAKeyFromTheRealKeyStore) {
  if (std::getenv("QM_SERVICES_INNER") == nullptr) {
    GTEST_SKIP() << "runs only under scripts/with-services, so that it never writes to your own "
                    "keyring";
  }
  auto answers = keystore::secret_service_answers();
  if (!answers || !*answers) {
    GTEST_SKIP() << "no Secret Service answers on the session bus; run the tests through "
                    "scripts/with-services, which starts gnome-keyring-daemon";
  }
  ScratchFolder root;
  auto folder = root / "Quillmere";
  std::filesystem::create_directories(folder);
  write_bytes(folder / "machines.json", as_bytes("{\"machines\": []}"));

  auto keys = keystore::open_system(folder);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(as_text(read_bytes(folder / ".keystore")), "secret-service\n");

  std::ostringstream log;
  VaultSlot slot;
  auto opened = open_settings(root / "Solvarin", folder, **keys, log, slot);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(*opened);
  EXPECT_EQ(log.str(), "");
  ASSERT_NE(slot.get(), nullptr);

  // The file is sealed when this run made the key, and plain when an earlier run of the tests
  // in this keyring already had one: either way it reads back only as the vault says.
  auto text = load_text(folder / "machines.json", slot);
  if (is_sealed(read_bytes(folder / "machines.json"))) {
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(**text, "{\"machines\": []}");
  } else {
    EXPECT_FALSE(text);
  }
  ASSERT_TRUE(save_private(folder / "sharing.json", as_bytes("{}"), slot));
  auto saved = load_text(folder / "sharing.json", slot);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(**saved, "{}");
}

TEST(StartUpTest, SettingsFoldersLieInTheApplicationData) {
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/a";
    return std::nullopt;
  };
  auto folders = settings_folders(env);
  ASSERT_TRUE(folders) << folders.error().text();
  EXPECT_EQ(folders->folder, "/home/a/.local/share/Quillmere");
  EXPECT_EQ(folders->former, "/home/a/.local/share/Solvarin");
  EXPECT_FALSE(settings_folders([](std::string_view) { return std::optional<std::string>(); }));
}

TEST(StartUpTest, KeyFileHoldsTheKeyWhenNoSecretServiceAnswers) {
  ScratchFolder root;
  auto folder = root / "data" / "Quillmere";
  keystore::KeyFile keys(root / "data" / "Quillmere keys");
  std::filesystem::create_directories(folder);
  write_bytes(folder / "account.json", as_bytes("{\"token\": \"t\"}"));

  std::ostringstream log;
  VaultSlot slot;
  auto opened = open_settings(root / "data" / "Solvarin", folder, keys, log, slot);
  ASSERT_TRUE(opened) << opened.error().text();
  auto key = keys.read("Quillmere", "Saved computers");
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->size(), 32u);
  Bytes sealed = read_bytes(folder / "account.json");
  EXPECT_TRUE(is_sealed(sealed));

  // The next start opens the same file with the key it reads back.
  VaultSlot next;
  ASSERT_TRUE(open_settings(root / "data" / "Solvarin", folder, keys, log, next));
  EXPECT_EQ(read_bytes(folder / "account.json"), sealed);
  EXPECT_EQ(**load_text(folder / "account.json", next), "{\"token\": \"t\"}");

  // A key file that others could read stops start-up instead of making a new key.
  ::chmod(keys.item_path("Quillmere", "Saved computers").c_str(), 0644);
  VaultSlot refused;
  auto locked = open_settings(root / "data" / "Solvarin", folder, keys, log, refused);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().text().starts_with(
      "The keys to your computers are locked: your Keychain didn't give Quillmere its key: "))
      << locked.error().text();
  EXPECT_EQ(read_bytes(folder / "account.json"), sealed);
  EXPECT_EQ(log.str(), "");
}

}  // namespace
}  // namespace qm::store
