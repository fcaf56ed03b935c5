/*
 * Drives both halves of a file transfer without a network: Outgoing reads a file from disk as
 * chunks, and Incoming writes chunks to a hidden partial file that takes its final name when the
 * last byte is in. Outgoing hands out chunks only while its window has room, so a caller must
 * alternate next() with confirm() to reach the end. Incoming accepts chunks only in order, and
 * add() returns the saved path once the file is complete. The remaining tests cover refusals, name
 * clashes and what is left on disk after an unfinished transfer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/files/incoming.hpp"
#include "client/files/limits.hpp"
#include "client/files/outgoing.hpp"
#include "tests/client/temp_folder.hpp"

namespace qm::files {
namespace {

using namespace std::chrono_literals;
using testing::pattern_bytes;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Every chunk of `file`, confirming each at once.
std::vector<Outgoing::Chunk> drain(Outgoing& file) {
  // Confirming everything sent before the next call keeps the window from filling, so an empty
  // optional from next() here means the end of the file rather than a pause. An error is recorded
  // as a test failure and also ends the loop, so callers then get the chunks read so far.
  std::vector<Outgoing::Chunk> chunks;
  for (;;) {
    auto next = file.next();
    EXPECT_TRUE(next) << next.error().text();
    if (!next || !*next) break;
    chunks.push_back(std::move(**next));
    file.confirm(file.sent());
  }
  return chunks;
}

TEST(FileTransfer, ChunksAndSizes) {
  TempFolder folder;
  // A file of zero bytes still yields one chunk, an empty one, and an exact multiple of CHUNK_SIZE
  // yields no empty chunk at its end.
  const struct {
    std::size_t size;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {0, {0}},
      {1, {1}},
      {CHUNK_SIZE, {CHUNK_SIZE}},
      {CHUNK_SIZE + 1, {CHUNK_SIZE, 1}},
      {3 * CHUNK_SIZE + 7, {CHUNK_SIZE, CHUNK_SIZE, CHUNK_SIZE, 7}},
  };
  for (const auto& c : cases) {
    const auto path = folder / ("f" + std::to_string(c.size) + ".bin");
    write_file(path, pattern_bytes(c.size));
    auto file = Outgoing::open(path);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file->name(), path.filename().string());
    EXPECT_LT(file->id(), std::uint64_t{1} << 52);
    const auto chunks = drain(*file);
    ASSERT_EQ(chunks.size(), c.chunks.size()) << c.size;
    // Offsets must follow on without gaps: for 3 * CHUNK_SIZE + 7 they are 0, then one, two and
    // three times CHUNK_SIZE.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].offset, offset);
      EXPECT_EQ(chunks[i].bytes.size(), c.chunks[i]);
      offset += chunks[i].bytes.size();
    }
    EXPECT_TRUE(file->done());
  }
}

// Times are passed in rather than waited for, so round trips are exact and the test does not
// depend on the speed of the machine.
TEST(FileTransfer, WindowGrowsWhenFastAndHalvesWhenSlow) {
  TempFolder folder;
  write_file(folder / "big", pattern_bytes(80 * CHUNK_SIZE));
  auto file = Outgoing::open(folder / "big");
  ASSERT_TRUE(file);
  const auto t0 = Clock::now();

  // Only one chunk may be unconfirmed at first.
  ASSERT_TRUE(file->next(t0)->has_value());
  EXPECT_FALSE(*file->next(t0));
  // Each fast confirmation of the probe doubles the window, up to 16.
  const std::uint64_t expected[] = {2, 4, 8, 16, 16};
  // The rounds hand out 1 + 2 + 4 + 8 + 16 + 16 = 47 chunks, fewer than the 80 in the file, so it
  // is the window and not the end of the file that stops each round.
  for (std::uint64_t want : expected) {
    file->confirm(file->sent(), t0 + 10ms);
    EXPECT_EQ(file->window(), want);
    std::uint64_t handed = 0;
    while (file->next(t0)->has_value()) ++handed;
    EXPECT_EQ(handed, want);
  }
  // A slow one halves it.
  file->confirm(file->sent(), t0 + 10ms + FAST_ROUND_TRIP);
  // The chunks were handed out at t0, so this confirmation took 10 ms longer than FAST_ROUND_TRIP,
  // and 16 becomes 8.
  EXPECT_EQ(file->window(), 8u);

  // A confirmation beyond what was sent counts only what was sent.
  file->confirm(file->size() * 2);
  EXPECT_EQ(file->confirmed(), file->sent());

  // A restart begins again at the first byte with a window of one.
  file->restart();
  EXPECT_EQ(file->sent(), 0u);
  EXPECT_EQ(file->window(), 1u);
  auto first = file->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->offset, 0u);
  const Bytes whole = pattern_bytes(80 * CHUNK_SIZE);
  // The file has to be read again from its start, not from where reading had stopped.
  EXPECT_EQ((*first)->bytes, Bytes(whole.begin(), whole.begin() + CHUNK_SIZE));
}

TEST(FileTransfer, OpeningRefusals) {
  TempFolder folder;
  std::filesystem::create_directory(folder / "photos");
  const auto exact = folder / "exact.img";
  const auto over = folder / "over.img";
  write_file(exact, {});
  write_file(over, {});
  // Sparse files: the size is what counts, not the disk they use.
  ASSERT_EQ(::truncate(exact.c_str(), MAX_FILE_SIZE), 0);
  // One byte over the limit is refused below, while exactly MAX_FILE_SIZE opens, so the limit
  // itself is included.
  ASSERT_EQ(::truncate(over.c_str(), MAX_FILE_SIZE + 1), 0);

  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  EXPECT_TRUE(Outgoing::open(exact));
  // The first two paths end in no usable name, so the message can't mention one. A trailing slash,
  // as in "photos/", must not hide the folder's name from the message.
  const struct {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {"/", "not a file"},
      {folder / "photos" / "..", "not a file"},
      {folder / "photos", "photos is a folder. Compress it first, then send that"},
      {folder / "photos/", "photos is a folder. Compress it first, then send that"},
      {over, "over.img is larger than 4 GB"},
      {folder / "missing.txt", "Can't read missing.txt"},
      {folder / "pipe", "Can't read pipe"},  // refused at once, not waiting for a writer
  };
  for (const auto& c : cases) {
    auto file = Outgoing::open(c.path);
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error().message(), c.error) << c.path;
  }
}

TEST(FileTransfer, FileShorterThanWhenOpened) {
  TempFolder folder;
  write_file(folder / "shrinks", pattern_bytes(2 * CHUNK_SIZE));
  auto file = Outgoing::open(folder / "shrinks");
  ASSERT_TRUE(file);
  // The first chunk can still be read whole, but only 10 bytes are left where the second should
  // have CHUNK_SIZE.
  ASSERT_EQ(::truncate((folder / "shrinks").c_str(), CHUNK_SIZE + 10), 0);
  ASSERT_TRUE(file->next()->has_value());
  // The window starts at one chunk, so without this confirmation next() would return nothing
  // instead of reaching the shortened part.
  file->confirm(file->sent());
  auto second = file->next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "shrinks changed while it was being sent");
}

TEST(FileTransfer, ReceivedBytesAreIdentical) {
  TempFolder from;
  TempFolder to;
  // The empty file matters here because its single empty chunk is what makes add() finish and
  // return a path.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{CHUNK_SIZE + 1}, std::size_t{5 * CHUNK_SIZE}}) {
    const std::string name = "file" + std::to_string(size) + ".dat";
    const Bytes bytes = pattern_bytes(size, static_cast<unsigned>(size));
    write_file(from / name, bytes);
    auto out = Outgoing::open(from / name);
    ASSERT_TRUE(out);
    auto in = Incoming::create(to.path(), out->name(), out->id(), out->size());
    ASSERT_TRUE(in) << in.error().text();
    const auto part = in->part_path();
    EXPECT_TRUE(std::filesystem::exists(part));
    std::optional<std::filesystem::path> saved;
    for (const auto& chunk : drain(*out)) {
      auto added = in->add(chunk.offset, chunk.bytes);
      ASSERT_TRUE(added) << added.error().text();
      if (*added) saved = **added;
    }
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, to / name);
    EXPECT_EQ(read_file(*saved), bytes);
    // The partial file existed before the first chunk and must be gone under its hidden name once
    // the file is saved.
    EXPECT_FALSE(std::filesystem::exists(part));
  }
}

TEST(FileTransfer, FreeNameOnAClash) {
  TempFolder to;
  write_file(to / "report.pdf", {});
  write_file(to / "report 2.pdf", {});
  // The name is cleaned to report.pdf before the search; that and "report 2.pdf" are taken, which
  // leaves 3. The file is announced with 3 bytes, so one chunk completes it.
  auto in = Incoming::create(to.path(), "../report.pdf", 7, 3);
  ASSERT_TRUE(in);
  auto added = in->add(0, Bytes{1, 2, 3});
  ASSERT_TRUE(added && *added);
  EXPECT_EQ(**added, to / "report 3.pdf");

  // A name without extension gets the number at its end; a link at a candidate name is
  // taken as a clash, never followed.
  std::filesystem::create_symlink("/etc/passwd", to / "notes");
  auto notes = Incoming::create(to.path(), "notes", 8, 1);
  ASSERT_TRUE(notes);
  auto saved = notes->add(0, Bytes{9});
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, to / "notes 2");
}

TEST(FileTransfer, TooManyFilesWithThatName) {
  TempFolder to;
  write_file(to / "a.txt", {});
  // With a.txt itself, every name up to "a 999.txt" is now taken, and the search gives up there.
  for (int n = 2; n <= 999; ++n) write_file(to / ("a " + std::to_string(n) + ".txt"), {});
  auto in = Incoming::create(to.path(), "a.txt", 1, 0);
  ASSERT_TRUE(in);
  // The free name is looked for on completion, so create() succeeds above and the error only
  // appears here.
  auto added = in->add(0, {});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "There are too many files with that name");
}

TEST(FileTransfer, ReceivingRefusals) {
  TempFolder to;
  auto huge = Incoming::create(to.path(), "x", 1, MAX_FILE_SIZE + 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "That file is larger than 4 GB");
  EXPECT_TRUE(Incoming::create(to.path(), "x", 2, MAX_FILE_SIZE));

  auto in = Incoming::create(to.path(), "y", 3, 2 * CHUNK_SIZE);
  ASSERT_TRUE(in);
  // Nothing has arrived yet, so the only acceptable offset is 0.
  const auto gap = in->add(CHUNK_SIZE, pattern_bytes(CHUNK_SIZE));
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message(), "Part of the file went missing");
  // The offset is right, but the chunk holds one byte more than the announced size.
  const auto beyond = in->add(0, pattern_bytes(2 * CHUNK_SIZE + 1));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "Part of the file went missing");
  // An empty chunk is accepted only for an empty file; here it would make no progress.
  const auto empty = in->add(0, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Part of the file went missing");
}

TEST(FileTransfer, UnfinishedFileLeavesNothing) {
  TempFolder to;
  // A link planted at the hidden name is replaced, not written through.
  const auto outside = to / "outside";
  write_file(outside, {4, 5, 6});
  std::filesystem::create_symlink(outside, to / ".quillmere-2a.part");
  {
    // The id appears in hexadecimal in the partial file's name, so 0x2a leads to exactly the
    // planted link.
    auto in = Incoming::create(to.path(), "z", 0x2a, 10);
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->add(0, Bytes{1, 2, 3}));
  }
  EXPECT_EQ(read_file(outside), (Bytes{4, 5, 6}));
  // symlink_status looks at the name itself, whereas a plain exists() would follow a link and
  // report on its target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(to / ".quillmere-2a.part")));
  EXPECT_FALSE(std::filesystem::exists(to / "z"));

  // A destination that cannot be a folder.
  write_file(to / "plain", {});
  // The parent is a regular file, so the folder can't be created, and create() has to return an
  // error.
  auto blocked = Incoming::create(to / "plain" / "sub", "z", 1, 1);
  EXPECT_FALSE(blocked);
}

}  // namespace
}  // namespace qm::files
