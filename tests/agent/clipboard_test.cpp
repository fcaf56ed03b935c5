/*
 * Checks two clipboards behind one interface: the demo one without any desktop, and the system one
 * on a private X display. The system tests bring in a second party, either xclip or an
 * XClipboardOwner, so that data really crosses between programs. Both clipboards must refuse to
 * read empty or over-long text, and a count that rises with writes lets callers notice changes.
 */
#include "agent/clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/private_services.hpp"
#include "tools/x_clipboard_owner.hpp"

namespace qm::clipboard {
namespace {

using Paths = std::vector<std::string>;

TEST(DemoClipboard, TextLimitsAndFiles) {
  auto board = demo_clipboard();
  EXPECT_EQ(board->count(), 0u);
  EXPECT_FALSE(board->read());
  ASSERT_TRUE(board->write(std::string(kMaxText, 'x')));
  EXPECT_EQ(board->read().value().size(), kMaxText);
  // Writing text one byte over the limit succeeds and raises the count; it is the read that gives
  // nothing. Empty text behaves the same, so the three writes make the count 3.
  ASSERT_TRUE(board->write(std::string(kMaxText + 1, 'x')));
  EXPECT_FALSE(board->read());
  ASSERT_TRUE(board->write(""));
  EXPECT_FALSE(board->read());
  EXPECT_EQ(board->count(), 3u);

  ASSERT_TRUE(board->write_file("/tmp/P"));
  EXPECT_EQ(board->count(), 4u);
  EXPECT_EQ(board->files(), Paths{"/tmp/P"});
  // The demo clipboard keeps a file as a line of text starting with "file:", so it can also be
  // read as text.
  EXPECT_EQ(board->read(), "file:/tmp/P");

  // Each line that starts with "file:" gives a path, without its carriage return. "fil" and "x"
  // are skipped, and a bare "file:" gives an empty path.
  ASSERT_TRUE(board->write("file:/a\r\nfil\nfile:\nx"));
  EXPECT_EQ(board->files(), (Paths{"/a", ""}));
}

class SystemClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ready()); }
  // Declared before the clipboard because members are built in order: the display has to exist
  // when the clipboard is created, and it is destroyed after it.
  qm::testing::PrivateDisplay display_;
  std::unique_ptr<Clipboard> board_ = system_clipboard();
};

TEST_F(SystemClipboardTest, WritesReachOtherProgramsAndCount) {
  auto before = board_->count();
  ASSERT_TRUE(board_->write("from a viewer"));
  // Only a rise is required here, not an exact number as with the demo clipboard.
  EXPECT_GT(board_->count(), before);
  std::string pasted;
  // The timeout keeps a paste that is never answered from hanging the test. If xclip can't be run,
  // pasted stays empty and the comparison fails.
  if (FILE* p = popen("timeout 20 xclip -o -selection clipboard", "r")) {
    char buf[256];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) pasted.append(buf, n);
    pclose(p);
  }
  EXPECT_EQ(pasted, "from a viewer");
  EXPECT_EQ(board_->read(), "from a viewer");

  before = board_->count();
  ASSERT_TRUE(board_->write_file("/home/me/Downloads/report.pdf"));
  EXPECT_GT(board_->count(), before);
  EXPECT_EQ(board_->files(), Paths{"/home/me/Downloads/report.pdf"});
  // Unlike the demo clipboard, a file here is not readable as text.
  EXPECT_FALSE(board_->read());
}

TEST_F(SystemClipboardTest, TextLimits) {
  struct Case {
    std::size_t size;
    bool offered;
  };
  for (Case c : {Case{kMaxText, true}, Case{kMaxText + 1, false}, Case{0, false}}) {
    // A new owner takes the clipboard in each round and goes away at its end, so every size is
    // offered by another party and not by the clipboard under test.
    qm::testing::XClipboardOwner owner(
        std::map<std::string, std::string>{{"UTF8_STRING", std::string(c.size, 'y')}});
    ASSERT_TRUE(owner.ready());
    auto text = board_->read();
    EXPECT_EQ(text.has_value(), c.offered) << c.size;
    if (text) {
      EXPECT_EQ(text->size(), c.size);
    }
  }
}

TEST_F(SystemClipboardTest, PrivateEntriesAreNeverRead) {
  for (const char* marker : {"org.nspasteboard.ConcealedType", "org.nspasteboard.TransientType",
                             "x-kde-passwordManagerHint"}) {
    // The text is offered in the normal way next to the marker, so the marker alone must stop the
    // read. The owner after the loop offers the same text without one, and it is readable.
    qm::testing::XClipboardOwner owner({{"UTF8_STRING", "hunter2"}, {marker, "secret"}});
    ASSERT_TRUE(owner.ready());
    EXPECT_FALSE(board_->read()) << marker;
  }
  qm::testing::XClipboardOwner plain(
      std::map<std::string, std::string>{{"UTF8_STRING", "hunter2"}});
  ASSERT_TRUE(plain.ready());
  EXPECT_EQ(board_->read(), "hunter2");
}

TEST(SystemClipboard, WithoutADesktopReadsNothingAndWritesFail) {
  // With no display to reach, reading looks like an empty clipboard, while a write has to report
  // that it failed.
  qm::testing::ScopedEnv no_display("DISPLAY", ":9999");
  auto board = system_clipboard();
  EXPECT_EQ(board->count(), 0u);
  EXPECT_FALSE(board->read());
  EXPECT_TRUE(board->files().empty());
  auto written = board->write("x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "the clipboard can't be reached");
}

}  // namespace
}  // namespace qm::clipboard
