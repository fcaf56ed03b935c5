/*
 * Checks a key store that keeps each item as a file in a private folder. The tests store an item,
 * look at the modes and paths on disk, and read it back through the same KeyFile. The refusal
 * tests begin from a valid item or folder, spoil one property of it, and expect the next call to
 * fail. All paths lie in a scratch folder, so real keys are not touched.
 */
#include "platform/keystore/key_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/scratch_folder.hpp"

namespace qm::keystore {
namespace {

using testing::ScratchFolder;
using testing::write_bytes;

mode_t mode_of(const std::filesystem::path& path) {
  // lstat looks at a link itself rather than its target. The mask drops the file type but keeps
  // the set-id and sticky bits, so comparing with 0600 also rules those out.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

class KeyFileTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
  // Each member is built from the one before, so their order matters. The folder is only named
  // here; the first store has to create it with its parent.
  std::filesystem::path folder_ = scratch_ / "data" / "Quillmere keys";
  KeyFile keys_{folder_};
};

TEST_F(KeyFileTest, StoresReadsAndReplaces) {
  // An item that was not stored is no error: the Result succeeds and holds an empty optional,
  // hence the two stars when a value is read below.
  auto none = keys_.read("Quillmere", "Saved computers");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());

  Bytes key(32, 0xA5);
  ASSERT_TRUE(keys_.store("Quillmere", "Saved computers", key));
  EXPECT_EQ(mode_of(folder_), 0700u);
  auto path = keys_.item_path("Quillmere", "Saved computers");
  EXPECT_EQ(path.parent_path(), folder_);
  EXPECT_EQ(mode_of(path), 0600u);

  auto read = keys_.read("Quillmere", "Saved computers");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(**read, key);

  // One byte shorter than the first key, so a file overwritten without being cut would still end
  // in an old byte.
  Bytes other(31, 0x11);
  ASSERT_TRUE(keys_.store("Quillmere", "Saved computers", other));
  EXPECT_EQ(**keys_.read("Quillmere", "Saved computers"), other);
  // Items are told apart by service and by account.
  EXPECT_FALSE(keys_.read("Solvarin", "Saved computers")->has_value());
  EXPECT_FALSE(keys_.read("Quillmere", "Other")->has_value());
}

TEST_F(KeyFileTest, NamesStayInsideTheFolder) {
  for (std::string_view name : {"../escape", "a/b", ".", "..", "%2F"}) {
    EXPECT_EQ(keys_.item_path(name, name).parent_path(), folder_) << name;
  }
  // The percent sign has to be escaped too: if only the slash were, both names would become a%2Fb
  // and share a file.
  EXPECT_NE(keys_.item_path("a/b", "c"), keys_.item_path("a%2Fb", "c"));
  // Joined with a bare dot, both pairs would give a.b.c, so a dot inside a name must not look like
  // the separator.
  EXPECT_NE(keys_.item_path("a.b", "c"), keys_.item_path("a", "b.c"));
}

TEST_F(KeyFileTest, RefusesWhatOthersCouldReadOrReplace) {
  Bytes key(32, 1);
  auto path = keys_.item_path("Quillmere", "Saved computers");
  struct Case {
    std::string what;
    // Run after a fresh store in the loop below; the lambdas capture by reference, so path and key
    // must stay in scope until then.
    std::function<void()> spoil;
    std::string error_ends;
  };
  std::vector<Case> cases = {
      {"file readable by the group", [&] { ::chmod(path.c_str(), 0640); },
       " can be read by other users"},
      {"file readable by all", [&] { ::chmod(path.c_str(), 0604); }, " can be read by other users"},
      {"folder open to others", [&] { ::chmod(folder_.c_str(), 0755); },
       " can be read by other users"},
      {"file is a link",
       [&] {
         // The target holds the same key with mode 0600, so the link itself is the only reason
         // left to refuse it.
         write_bytes(scratch_ / "elsewhere", key);
         ::chmod((scratch_ / "elsewhere").c_str(), 0600);
         std::filesystem::remove(path);
         std::filesystem::create_symlink(scratch_ / "elsewhere", path);
       },
       " is a symbolic link"},
      {"folder is a link",
       [&] {
         std::filesystem::rename(folder_, scratch_ / "real");
         std::filesystem::create_directory_symlink(scratch_ / "real", folder_);
       },
       " is not a folder"},
      {"file is a folder",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
         ::chmod(path.c_str(), 0700);
       },
       " is not a plain file"},
  };
  // Giving a file to another user takes root, so these two cases are added only then.
  if (::geteuid() == 0) {
    cases.push_back({"file of another user", [&] { (void)::chown(path.c_str(), 65534, 65534); },
                     " belongs to another user"});
    cases.push_back({"folder of another user",
                     [&] { (void)::chown(folder_.c_str(), 65534, 65534); },
                     " belongs to another user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts afresh. After the folder-link case data holds only a link, and removing it
    // leaves the renamed folder behind, so that one is removed separately.
    std::filesystem::remove_all(scratch_ / "data");
    std::filesystem::remove_all(scratch_ / "real");
    ASSERT_TRUE(keys_.store("Quillmere", "Saved computers", key));
    c.spoil();
    auto read = keys_.read("Quillmere", "Saved computers");
    ASSERT_FALSE(read);
    // Only the end is compared, since the message starts with text that varies, such as the
    // scratch path.
    EXPECT_TRUE(read.error().text().ends_with(c.error_ends)) << read.error().text();
  }
}

TEST_F(KeyFileTest, StoreRefusesAFolderOpenToOthers) {
  std::filesystem::create_directories(folder_);
  ::chmod(folder_.c_str(), 0755);
  // A folder that already exists with mode 0755 is refused rather than tightened, and the check
  // below makes sure that no key file was left in it.
  auto stored = keys_.store("Quillmere", "Saved computers", Bytes(32, 1));
  ASSERT_FALSE(stored);
  EXPECT_FALSE(std::filesystem::exists(keys_.item_path("Quillmere", "Saved computers")));
}

}  // namespace
}  // namespace qm::keystore
