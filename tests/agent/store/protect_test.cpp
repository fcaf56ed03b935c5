/*
 * Tests how the settings folder is made ready at start-up, with a fake key store and scratch
 * folders. protect() finds or makes the key, deals with plain, sealed and half-finished files, and
 * installs the vault in a slot. bring_over() first copies a former program's folder together with
 * its key, once, and leaves a marker. open_settings() runs the two in that order. Much of what is
 * checked is the order of steps, so that a start that stops half way can be repeated without
 * losing a file.
 */
#include "agent/store/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "agent/store/keys.hpp"
#include "agent/store/sealed.hpp"
#include "agent/store/startup.hpp"
#include "tools/fake_keystore.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::store {
namespace {

using testing::FakeKeyStore;
using testing::read_bytes;
using testing::ScratchFolder;
using testing::write_bytes;

const FakeKeyStore::Name kCurrent{"Quillmere", "Saved computers"};
const FakeKeyStore::Name kFormer{"Solvarin", "Saved computers"};

// The default of 32 is the length protect() accepts. Other sizes serve to test a damaged key.
Bytes key_bytes(std::uint8_t fill, std::size_t size = 32) {
  return Bytes(size, fill);
}

// The same fill gives the same key as key_bytes(), so a file sealed with key_of(5) opens once
// protect() has read key_bytes(5) from the store.
vault::Key key_of(std::uint8_t fill) {
  vault::Key key;
  key.fill(fill);
  return key;
}

// A file as `save_private` writes it under the given key.
Bytes sealed_under(std::uint8_t fill, const std::filesystem::path& path, std::string_view text) {
  VaultSlot slot;
  slot.install(Vault(key_of(fill)));
  ScratchFolder scratch;
  // Only the file name is kept, because a sealed file opens only under the name it was sealed for.
  // Bytes made here open in another folder as long as they are called the same there.
  auto target = scratch / path.filename();
  EXPECT_TRUE(save_private(target, as_bytes(text), slot));
  return read_bytes(target);
}

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Folds the three outcomes into one string that a test can compare: an error, no content, which
// gives "none", or the text.
std::string loaded_text(const std::filesystem::path& path, const VaultSlot& slot) {
  auto text = load_text(path, slot);
  if (!text) return "error: " + text.error().text();
  return text->value_or("none");
}

class ProtectTest : public ::testing::Test {
 protected:
  ScratchFolder root_;
  // Only a path at first. Tests that need files in it create the folder themselves.
  std::filesystem::path folder_ = root_ / "Quillmere";
  FakeKeyStore keys_;
  VaultSlot slot_;
};

TEST_F(ProtectTest, NewKeySealsPlainFilesAndSetsAsideSealedOnes) {
  std::filesystem::create_directory(folder_);
  // Sealed under key 1, which the key store does not hold, so nothing can open it any more.
  Bytes lost = sealed_under(1, "machines.json", "{}");
  write_bytes(folder_ / "machines.json", lost);
  // The first set-aside name is taken, so the lost file must move on to unreadable1 and not
  // overwrite this one.
  write_bytes(folder_ / "machines.unreadable0", text_bytes("older"));
  write_bytes(folder_ / "sharing.json", text_bytes("{\"on\": true}"));
  write_bytes(folder_ / "notes.txt", text_bytes("left alone"));

  auto renewed = protect(folder_, keys_, slot_);
  ASSERT_TRUE(renewed) << renewed.error().text();
  // True means that a new key was made and sealed files were set aside for it. A new key alone
  // gives false, as FailedKeyStoreLeavesCopiesThatTheNextStartRedoes shows.
  EXPECT_TRUE(*renewed);

  ASSERT_EQ(keys_.items.count(kCurrent), 1u);
  EXPECT_EQ(keys_.items[kCurrent].size(), 32u);
  ASSERT_NE(slot_.get(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "machines.json"));
  EXPECT_EQ(as_text(read_bytes(folder_ / "machines.unreadable0")), "older");
  EXPECT_EQ(read_bytes(folder_ / "machines.unreadable1"), lost);
  EXPECT_TRUE(is_sealed(read_bytes(folder_ / "sharing.json")));
  EXPECT_EQ(loaded_text(folder_ / "sharing.json", slot_), "{\"on\": true}");
  // The sealed copy is made beside the plain file and then takes its place, so none is left over.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "sharing.sealed"));
  EXPECT_EQ(as_text(read_bytes(folder_ / "notes.txt")), "left alone");

  // The next start finds the key and leaves everything as it is.
  VaultSlot again;
  auto next = protect(folder_, keys_, again);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_FALSE(*next);
  EXPECT_EQ(loaded_text(folder_ / "sharing.json", again), "{\"on\": true}");
}

TEST_F(ProtectTest, SetAsideKeepsTheSealedBytes) {
  std::filesystem::create_directory(folder_);
  Bytes sealed = sealed_under(1, "machines.json", "{\"a\": 1}");
  write_bytes(folder_ / "machines.json", sealed);
  ASSERT_TRUE(protect(folder_, keys_, slot_));
  EXPECT_EQ(read_bytes(folder_ / "machines.unreadable0"), sealed);
}

// Plain files are sealed only when the key is new. Once a key exists, a plain file is one the
// program did not write: protect() leaves it alone and load_text() refuses it.
TEST_F(ProtectTest, ExistingKeyLeavesPlainFilesPlain) {
  std::filesystem::create_directory(folder_);
  keys_.items[kCurrent] = key_bytes(5);
  write_bytes(folder_ / "machines.json", text_bytes("{}"));

  auto renewed = protect(folder_, keys_, slot_);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_FALSE(*renewed);
  EXPECT_EQ(as_text(read_bytes(folder_ / "machines.json")), "{}");
  EXPECT_EQ(loaded_text(folder_ / "machines.json", slot_),
            "error: " + (folder_ / "machines.json").string() + " was changed by something else");
  EXPECT_EQ(keys_.stores, 0);
}

// A key that cannot be read is not the same as no key. Were the two confused, a new key would be
// made and the sealed machines.json, still good under the old one, would be set aside.
TEST_F(ProtectTest, KeyErrorsStopStartUpAndChangeNothing) {
  std::filesystem::create_directory(folder_);
  Bytes sealed = sealed_under(1, "machines.json", "{}");
  write_bytes(folder_ / "machines.json", sealed);
  write_bytes(folder_ / "sharing.json", text_bytes("{}"));

  struct Case {
    std::string what;
    std::function<void(FakeKeyStore&)> arrange;
    std::string error;
  };
  std::vector<Case> cases = {
      {"locked", [](FakeKeyStore& k) { k.fail_reads(fail("the key store is locked")); },
       "your Keychain didn't give Quillmere its key: the key store is locked"},
      {"31 bytes", [](FakeKeyStore& k) { k.items[kCurrent] = key_bytes(2, 31); },
       "the key in your Keychain is damaged"},
      {"33 bytes", [](FakeKeyStore& k) { k.items[kCurrent] = key_bytes(2, 33); },
       "the key in your Keychain is damaged"},
  };
  // The store and slot are new for each case but the folder is shared, so a case that changed a
  // file would also upset the ones after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKeyStore keys;
    c.arrange(keys);
    VaultSlot slot;
    auto renewed = protect(folder_, keys, slot);
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().text(), c.error);
    EXPECT_EQ(slot.get(), nullptr);
    EXPECT_EQ(keys.stores, 0);
    EXPECT_EQ(read_bytes(folder_ / "machines.json"), sealed);
    EXPECT_EQ(as_text(read_bytes(folder_ / "sharing.json")), "{}");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "sharing.sealed"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "machines.unreadable0"));
  }
}

TEST_F(ProtectTest, FailedKeyStoreLeavesCopiesThatTheNextStartRedoes) {
  std::filesystem::create_directory(folder_);
  write_bytes(folder_ / "sharing.json", text_bytes("{\"n\": 1}"));
  // Reading still works and finds no key, so protect() makes one, writes the sealed copies and
  // fails only when it saves the key.
  keys_.fail_stores(fail("no space"));

  auto first = protect(folder_, keys_, slot_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "saving a key in your Keychain: no space");
  EXPECT_EQ(slot_.get(), nullptr);
  // The plain file is replaced only after the key is saved. Until then the sealed copy is extra,
  // and its key is lost with this attempt.
  EXPECT_EQ(as_text(read_bytes(folder_ / "sharing.json")), "{\"n\": 1}");
  Bytes stale_copy = read_bytes(folder_ / "sharing.sealed");
  EXPECT_TRUE(is_sealed(stale_copy));

  keys_.fail_stores(std::nullopt);
  auto second = protect(folder_, keys_, slot_);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(*second);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "sharing.sealed"));
  // The leftover copy was sealed under the key that was never saved. Moving it into place would
  // lose the settings, so the second start has to seal the plain file afresh.
  EXPECT_NE(read_bytes(folder_ / "sharing.json"), stale_copy);
  EXPECT_EQ(loaded_text(folder_ / "sharing.json", slot_), "{\"n\": 1}");
}

TEST_F(ProtectTest, SealedCopiesThatOpenReplaceTheirFilesOthersGo) {
  std::filesystem::create_directory(folder_);
  // With this key in the store, a leftover copy that opens under it is the sign of a start that
  // stopped after saving the key.
  keys_.items[kCurrent] = key_bytes(5);
  write_bytes(folder_ / "machines.json", text_bytes("{\"old\": true}"));
  // Opens under key 5 and its own name, so it replaces the older plain file.
  write_bytes(folder_ / "machines.sealed", sealed_under(5, "machines.json", "{\"new\": true}"));
  write_bytes(folder_ / "account.json", text_bytes("{}"));
  // Sealed under the key, but for another name.
  write_bytes(folder_ / "account.sealed", sealed_under(5, "sharing.json", "{}"));
  // Sealed under another key. It is removed, and no sharing.json may be made out of it.
  write_bytes(folder_ / "sharing.sealed", sealed_under(6, "sharing.json", "{}"));
  write_bytes(folder_ / "short.sealed", text_bytes("solvarin1abc"));
  write_bytes(folder_ / "plain.sealed", text_bytes("{}"));

  auto renewed = protect(folder_, keys_, slot_);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(loaded_text(folder_ / "machines.json", slot_), "{\"new\": true}");
  EXPECT_EQ(as_text(read_bytes(folder_ / "account.json")), "{}");
  for (const char* gone : {"machines.sealed", "account.sealed", "sharing.sealed", "short.sealed",
                           "plain.sealed", "sharing.json"}) {
    EXPECT_FALSE(std::filesystem::exists(folder_ / gone)) << gone;
  }
}

TEST_F(ProtectTest, CreatesTheFolderAndInstallsOnce) {
  // Neither Quillmere nor the folder inside it exists yet, so both levels have to be created.
  auto renewed = protect(folder_ / "deeper", keys_, slot_);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "deeper"));
  const Vault* first = slot_.get();
  ASSERT_NE(first, nullptr);

  // A second protect with another key keeps the vault already installed.
  FakeKeyStore other;
  other.items[kCurrent] = key_bytes(9);
  // The call succeeds although key 9 is not put to use. The slot keeps its first vault, so
  // pointers already taken from it stay good.
  ASSERT_TRUE(protect(folder_ / "deeper", other, slot_));
  EXPECT_EQ(slot_.get(), first);
}

// A former settings folder beside an empty place for the current one.
struct Former {
  // The body runs after all members are initialised, so it can use the paths and sealed bytes
  // declared below it. Those in turn depend on their order: root_ has to come before the paths.
  Former() {
    std::filesystem::create_directory(old_);
    write_bytes(old_ / "machines.json", former_machines_);
    write_bytes(old_ / "account.json", text_bytes("{\"plain\": 1}"));
    // A sealed copy that the former program had not yet moved into place. It has to be brought
    // over as well.
    write_bytes(old_ / "sharing.sealed", sealed_under(4, "sharing.json", "{\"s\": 2}"));
    // Not a settings file. The copying must leave it behind.
    write_bytes(old_ / "running.port", text_bytes("47800"));
    ::chmod((old_ / "account.json").c_str(), 0644);
  }
  ScratchFolder root_;
  std::filesystem::path old_ = root_ / "Solvarin";
  std::filesystem::path folder_ = root_ / "Quillmere";
  Bytes former_machines_ = sealed_under(4, "machines.json", "{\"m\": 3}");
  FakeKeyStore keys_;
};

// Former is a separate struct so that tests get its members by inheritance and can also make fresh
// ones of their own, as DoesNothingWithoutItsConditions does per case.
class BringOverTest : public ::testing::Test, protected Former {};

TEST_F(BringOverTest, CopiesOnceWithTheFormerKey) {
  keys_.items[kFormer] = key_bytes(4);
  std::filesystem::create_directory(folder_);
  // A plain file already in the new folder does not stop the copying. The former one replaces it.
  write_bytes(folder_ / "account.json", text_bytes("replaced"));

  auto brought = bring_over(old_, folder_, keys_);
  ASSERT_TRUE(brought) << brought.error().text();
  EXPECT_TRUE(*brought);
  // The key is copied and not moved, so the former program can still open its own files.
  EXPECT_EQ(keys_.items[kCurrent], key_bytes(4));
  EXPECT_EQ(keys_.items[kFormer], key_bytes(4));
  EXPECT_EQ(read_bytes(folder_ / "machines.json"), former_machines_);
  EXPECT_EQ(as_text(read_bytes(folder_ / "account.json")), "{\"plain\": 1}");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "running.port"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / ".brought-over"));
  EXPECT_EQ(std::filesystem::file_size(folder_ / ".brought-over"), 0u);
  struct stat info {};
  ASSERT_EQ(::stat((folder_ / "account.json").c_str(), &info), 0);
  // The source was readable by everyone (0644). The copy must be open to its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The copies open under the carried key: their names, and so their labels, are unchanged.
  VaultSlot slot;
  auto renewed = protect(folder_, keys_, slot);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_FALSE(*renewed);
  EXPECT_EQ(loaded_text(folder_ / "machines.json", slot), "{\"m\": 3}");
  // Only sharing.sealed was copied. protect() opened it under the carried key and turned it into
  // sharing.json.
  EXPECT_EQ(loaded_text(folder_ / "sharing.json", slot), "{\"s\": 2}");

  // The marker decides, not the contents: later changes in the former folder are no longer brought
  // over.
  write_bytes(old_ / "machines.json", text_bytes("changed later"));
  auto again = bring_over(old_, folder_, keys_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_bytes(folder_ / "machines.json").size(), former_machines_.size());
}

// bring_over() passes the key on without judging its length. A key of 31 bytes is refused later,
// by protect().
TEST_F(BringOverTest, FormerKeyOfAnyLengthIsCarried) {
  keys_.items[kFormer] = key_bytes(4, 31);
  auto brought = bring_over(old_, folder_, keys_);
  ASSERT_TRUE(brought) << brought.error().text();
  EXPECT_TRUE(*brought);
  EXPECT_EQ(keys_.items[kCurrent], key_bytes(4, 31));
}

TEST_F(BringOverTest, DoesNothingWithoutItsConditions) {
  struct Case {
    std::string what;
    std::function<void(Former&)> arrange;
  };
  // Where a case is about something else, the former key is supplied, so that only the named
  // condition can be the cause.
  std::vector<Case> cases = {
      {"marker present",
       [](Former& t) {
         t.keys_.items[kFormer] = key_bytes(4);
         std::filesystem::create_directory(t.folder_);
         write_bytes(t.folder_ / ".brought-over", {});
       }},
      {"no former machines.json",
       [](Former& t) {
         t.keys_.items[kFormer] = key_bytes(4);
         std::filesystem::remove(t.old_ / "machines.json");
       }},
      {"no former key", [](Former&) {}},
      {"former key unreadable",
       [](Former& t) { t.keys_.fail_reads(fail("the key store is locked")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Former fresh;
    c.arrange(fresh);
    auto brought = bring_over(fresh.old_, fresh.folder_, fresh.keys_);
    ASSERT_TRUE(brought) << brought.error().text();
    EXPECT_FALSE(*brought);
    EXPECT_FALSE(std::filesystem::exists(fresh.folder_ / "machines.json"));
    EXPECT_EQ(fresh.keys_.items.count(kCurrent), 0u);
  }
}

TEST_F(BringOverTest, RunsAgainUntilTheFormerKeyIsThere) {
  auto first = bring_over(old_, folder_, keys_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  // A call that brought nothing leaves no marker. With one, the former settings would be passed
  // over for good once their key appeared.
  EXPECT_FALSE(std::filesystem::exists(folder_ / ".brought-over"));

  keys_.items[kFormer] = key_bytes(4);
  auto second = bring_over(old_, folder_, keys_);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(*second);
}

TEST_F(BringOverTest, KeepsAKeyThatSealsFilesOfItsOwn) {
  // Used before the former program left a key: this program's files are sealed under its own.
  keys_.items[kCurrent] = key_bytes(9);
  keys_.items[kFormer] = key_bytes(4);
  std::filesystem::create_directory(folder_);
  // Only key 9 opens this file. Putting the former key 4 in its place would make it unreadable, so
  // bring_over() has to back off.
  Bytes own = sealed_under(9, "sharing.json", "{\"own\": 1}");
  write_bytes(folder_ / "sharing.json", own);

  auto brought = bring_over(old_, folder_, keys_);
  ASSERT_TRUE(brought) << brought.error().text();
  EXPECT_FALSE(*brought);
  EXPECT_EQ(keys_.items[kCurrent], key_bytes(9));
  EXPECT_EQ(read_bytes(folder_ / "sharing.json"), own);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "machines.json"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / ".brought-over"));
  VaultSlot slot;
  ASSERT_TRUE(protect(folder_, keys_, slot));
  EXPECT_EQ(loaded_text(folder_ / "sharing.json", slot), "{\"own\": 1}");

  // The former key already carried by a bring-over that stopped half way: it goes on.
  keys_.items[kCurrent] = key_bytes(4);
  auto resumed = bring_over(old_, folder_, keys_);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_TRUE(*resumed);
  EXPECT_EQ(read_bytes(folder_ / "machines.json"), former_machines_);
}

TEST_F(BringOverTest, FailuresAreReturnedWithoutTheMarker) {
  keys_.items[kFormer] = key_bytes(4);
  keys_.fail_stores(fail("refused"));
  auto refused = bring_over(old_, folder_, keys_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "saving a key in your Keychain: refused");
  // The key is saved before any file is copied, so a refused key leaves no sealed files here
  // without a key to open them.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "machines.json"));

  keys_.fail_stores(std::nullopt);
  // A folder with a settings file's name cannot be read as a file, which makes the copying fail.
  // The marker is missing afterwards, so the next start tries again.
  std::filesystem::create_directory(old_ / "broken.json");
  auto unreadable = bring_over(old_, folder_, keys_);
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(std::filesystem::exists(folder_ / ".brought-over"));
}

TEST(OpenSettingsTest, BringOverFailureIsPrintedAndProtectFailureIsTheAlert) {
  ScratchFolder root;
  std::filesystem::create_directory(root / "Solvarin");
  write_bytes(root / "Solvarin" / "machines.json", text_bytes("{}"));
  FakeKeyStore keys;
  keys.items[kFormer] = key_bytes(4);
  // Both steps need to save a key, so both fail. The first failure is only written to the log and
  // the start goes on; the second is returned, with a sentence for the user in front.
  keys.fail_stores(fail("refused"));
  std::ostringstream log;
  VaultSlot slot;

  auto opened = open_settings(root / "Solvarin", root / "Quillmere", keys, log, slot);
  EXPECT_EQ(log.str(), "bringing over old settings: saving a key in your Keychain: refused\n");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(),
            "The keys to your computers are locked: saving a key in your Keychain: refused");

  // The failed start left the slot empty and no marker, so the same call now carries the key over,
  // logs nothing and installs the vault.
  keys.fail_stores(std::nullopt);
  std::ostringstream quiet;
  auto second = open_settings(root / "Solvarin", root / "Quillmere", keys, quiet, slot);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(*second);
  EXPECT_EQ(quiet.str(), "");
  EXPECT_NE(slot.get(), nullptr);
}

}  // namespace
}  // namespace qm::store
