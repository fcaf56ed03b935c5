/*
 * Checks that a save replaces the whole target or leaves it as it was, and that reading tells an
 * absent file from a failed read. Saves go through a sibling with the extension `.tmp`, so
 * `machines.json` is written by way of `machines.tmp` and then renamed. Each test works in a
 * scratch folder of its own.
 */
#include "platform/write_replace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tools/scratch_folder.hpp"

namespace qm {
namespace {

using testing::read_bytes;
using testing::ScratchFolder;
using testing::write_bytes;

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a plain
// owner-only file gives 0600.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(WriteReplaceTest, ReplacesWholeAndOwnerOnly) {
  ScratchFolder folder;
  auto path = folder / "machines.json";
  write_bytes(path, as_bytes("old and longer"));
  ::chmod(path.c_str(), 0644);
  // A write that stopped half way leaves its temporary file; the next write starts afresh.
  write_bytes(folder / "machines.tmp", as_bytes("stale"));

  // The old text is longer than the new, so overwriting in place without truncating would leave a
  // tail.
  ASSERT_TRUE(write_replace(path, as_bytes("new")));
  EXPECT_EQ(as_text(read_bytes(path)), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(folder / "machines.tmp"));

  ASSERT_TRUE(write_replace(path, ByteView()));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(WriteReplaceTest, FailuresLeaveTheTargetAlone) {
  ScratchFolder folder;
  auto missing = folder / "no such folder" / "machines.json";
  auto created = write_replace(missing, as_bytes("x"));
  ASSERT_FALSE(created);
  // The error names the temporary file: the save fails there, before it gets to the target.
  EXPECT_EQ(created.error().message(), (folder / "no such folder" / "machines.tmp").string());

  // The rename can't put a file over a folder that holds something.
  auto target = folder / "sharing.json";
  std::filesystem::create_directories(target / "inside");
  auto renamed = write_replace(target, as_bytes("x"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "saving " + target.string());
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  // After a failed rename the new content stays behind in the temporary file.
  EXPECT_EQ(as_text(read_bytes(folder / "sharing.tmp")), "x");
}

TEST(WriteReplaceTest, ReadFile) {
  ScratchFolder folder;
  auto none = read_file(folder / "absent");
  ASSERT_TRUE(none);
  // An absent file is a success that holds no value; the folder below is an error instead.
  EXPECT_FALSE(none->has_value());

  write_bytes(folder / "f", as_bytes("abc"));
  auto some = read_file(folder / "f");
  ASSERT_TRUE(some);
  EXPECT_EQ(as_text(**some), "abc");

  EXPECT_FALSE(read_file(folder.path()));
}

}  // namespace
}  // namespace qm
