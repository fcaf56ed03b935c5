/*
 * Exercises sending and receiving of files separately, each against a scratch folder. On the
 * sending side, chunks are taken until the window is full and confirmations open it again; on the
 * receiving side, chunks are added in order until the announced size is reached and the file
 * appears under a free name. Refusals are compared by their full message, and entries in the
 * folder are counted to show that no partial file stays behind.
 */
#include <gtest/gtest.h>

#include "client/files/incoming.hpp"
#include "client/files/outgoing.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::files {
namespace {

using qm::testing::read_bytes;
using qm::testing::ScratchFolder;
using qm::testing::write_bytes;

// The values run 1, 14, 27 and so on, wrapping at 256; as 13 is odd, a value comes back only after
// 256 bytes, which exposes small shifts in the data.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return b;
}

TEST(OutgoingFile, SendsItsWindowThenWaitsForConfirmations) {
  ScratchFolder dir;
  Bytes data = pattern(10 * kChunk + 5);
  write_bytes(dir / "a.bin", data);
  auto file = Outgoing::open(dir / "a.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name(), "a.bin");
  EXPECT_EQ(file->size(), data.size());
  EXPECT_NE(file->id(), 0u);

  Bytes sent;
  // Takes chunks until next() has none to give, appending them to what was sent, and returns how
  // many came. Each offset must equal the bytes collected so far, so a gap or a repeat fails at
  // once.
  auto take = [&] {
    int n = 0;
    while (auto chunk = file->next().value()) {
      EXPECT_EQ(chunk->offset, sent.size());
      sent.insert(sent.end(), chunk->bytes.begin(), chunk->bytes.end());
      ++n;
    }
    return n;
  };
  EXPECT_EQ(take(), 4);
  EXPECT_EQ(take(), 0);
  file->confirm(2 * kChunk);
  // A fixed window of 4 would free just 2 places after 2 confirmed chunks, so a larger number
  // proves that it grew.
  EXPECT_GT(take(), 2);  // confirmations widen the window
  while (!file->done()) {
    file->confirm(sent.size());
    take();
  }
  EXPECT_EQ(sent, data);
  file->confirm(1ull << 40);  // more than was sent counts as what was sent
  EXPECT_EQ(file->confirmed(), data.size());
}

TEST(OutgoingFile, EmptyFileGivesOneEmptyChunk) {
  ScratchFolder dir;
  write_bytes(dir / "empty", {});
  auto file = Outgoing::open(dir / "empty");
  ASSERT_TRUE(file);
  // Zero of zero bytes are sent both before and after the chunk, so comparing sizes alone can't
  // tell whether the file is done.
  EXPECT_FALSE(file->done());
  auto chunk = file->next();
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_TRUE((*chunk)->bytes.empty());
  EXPECT_FALSE(file->next().value());
  EXPECT_TRUE(file->done());
}

TEST(OutgoingFile, RefusesWhatCannotBeSent) {
  ScratchFolder dir;
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(Outgoing::open(dir / "folder").error().message(),
            "folder is a folder. Send the files inside it");
  EXPECT_EQ(Outgoing::open(dir / "nothing").error().message(), "Can't read nothing");
  write_bytes(dir / "huge", {});
  std::filesystem::resize_file(dir / "huge", kMaxSize + 1);
  EXPECT_EQ(Outgoing::open(dir / "huge").error().message(), "huge is larger than 4 GB");

  write_bytes(dir / "moving", pattern(3 * kChunk));
  auto file = Outgoing::open(dir / "moving");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->next());
  // The file shrinks to one chunk after the first was read, so nothing is left at the second
  // chunk's offset.
  write_bytes(dir / "moving", pattern(kChunk));
  auto changed = file->next();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "moving changed while it was being sent");
}

TEST(IncomingFile, ArrivesInOrderUnderAFreeName) {
  ScratchFolder dir;
  std::filesystem::create_directory(dir / "in");
  write_bytes(dir / "in" / "report.txt", as_bytes("older"));
  auto file = Incoming::create(dir / "in", 9, "report.txt", 6);
  ASSERT_TRUE(file);
  // Three of the six announced bytes are in, so add() succeeds but has no path to return yet.
  EXPECT_FALSE(file->add(0, as_bytes("abc")).value());
  EXPECT_EQ(file->received(), 3u);
  auto saved = file->add(3, as_bytes("def"));
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, dir / "in" / "report 2.txt");
  EXPECT_EQ(read_bytes(**saved), Bytes(as_bytes("abcdef").begin(), as_bytes("abcdef").end()));
  EXPECT_EQ(read_bytes(dir / "in" / "report.txt"),
            Bytes(as_bytes("older").begin(), as_bytes("older").end()));
  // Just the older file and the new one remain, so the partial file is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "in"), {}), 2);
}

TEST(IncomingFile, BadChunksFailAndDroppingRemovesThePartialFile) {
  ScratchFolder dir;
  {
    auto file = Incoming::create(dir.path(), 1, "a.txt", 4);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->add(1, as_bytes("b")).error().message(), "Parts of a.txt arrived out of order");
    EXPECT_EQ(file->add(0, as_bytes("abcde")).error().message(), "a.txt is larger than announced");
    // Offset 0 is still the expected one, as neither refused chunk counted as received.
    EXPECT_TRUE(file->add(0, as_bytes("ab")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
  // Leaving the block destroyed the unfinished file with 2 of its 4 bytes, and the partial file
  // went with it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
  EXPECT_EQ(Incoming::create(dir.path(), 2, "big", kMaxSize + 1).error().message(),
            "big is too large. Files up to 4 GB can be sent");
}

TEST(IncomingFile, NamesFromTheOtherSideStayInTheFolder) {
  struct Case {
    const char* given;
    const char* saved;
  };
  // Folders and leading dots are dropped, control characters vanish, and a name with nothing left
  // becomes "file".
  for (const Case& c : {Case{"../../etc/passwd", "passwd"}, Case{"/abs/path.txt", "path.txt"},
                        Case{"..", "file"}, Case{"", "file"}, Case{".hidden", "hidden"},
                        Case{"a\nb\x01.txt", "ab.txt"}, Case{"plain name.pdf", "plain name.pdf"}}) {
    EXPECT_EQ(safe_file_name(c.given), c.saved) << c.given;
  }
}

}  // namespace
}  // namespace qm::files
