/*
 * Exercises the clipboard Selection on a private X display, with xclip playing the other program.
 * Text and file lists go both ways: what the Selection offers is pasted by xclip, and what xclip
 * copies is read back through the Selection. The fixture opens the display first and the Selection
 * second, and copying through xclip counts as done once the Selection's change counter has moved.
 * The last test needs no display, since it checks the parsing and writing of file URIs on plain
 * strings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>
#include <xcb/xcb.h>

#include "platform/clipboard/selection.hpp"
#include "tools/private_services.hpp"

namespace qm::clipboard {
namespace {

// Runs a shell command and gives what it wrote.
std::string run(const std::string& command) {
  // A failed popen and a command that prints nothing both give an empty string, and the exit
  // status is dropped, so a caller notices a failure only by comparing the text.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The display has to be up before the Selection opens, and the ASSERTs stop the set-up early
    // so that no test runs with a null selection_.
    ASSERT_TRUE(display_.ready());
    auto selection = Selection::open();
    ASSERT_TRUE(selection) << selection.error().text();
    selection_ = std::move(*selection);
    dir_ = ::testing::TempDir();
  }

  // xclip takes the clipboard with this body as `type`, and stays its owner in the
  // background; returns once we have seen it take over.
  void xclip_copies(const std::string& body, const std::string& type = "UTF8_STRING") {
    std::string file = dir_ + "/qm_clip_in." + std::to_string(getpid());
    // A guard rather than a call at the end, because a failing ASSERT returns from the middle of
    // this function and the file should go then too.
    struct Remove {
      std::string path;
      ~Remove() { std::remove(path.c_str()); }
    } remove_after{file};
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before xclip reads it.
    std::ofstream(file, std::ios::binary) << body;
    // Read before xclip starts: taken afterwards, the count could already include the takeover,
    // and the loop below would wait its full ten seconds and fail.
    auto before = selection_->changes();
    ASSERT_EQ(std::system(("xclip -i -selection clipboard -t '" + type + "' " + file).c_str()), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (selection_->changes() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(selection_->changes(), before);
  }

  std::string xclip_pastes(const std::string& type = "UTF8_STRING") {
    // The timeout ends a paste that gets no answer, so the test fails on missing text instead of
    // hanging.
    return run("timeout 20 xclip -o -selection clipboard -t '" + type + "'");
  }

  // Declared first and so destroyed last: the Selection is gone before its display.
  qm::testing::PrivateDisplay display_;
  std::unique_ptr<Selection> selection_;
  std::string dir_;
};

TEST_F(SelectionTest, OurTextReachesAnotherProgramAndBack) {
  auto before = selection_->changes();
  ASSERT_TRUE(selection_->set_text("grüße, world"));
  EXPECT_GT(selection_->changes(), before);
  EXPECT_EQ(xclip_pastes(), "grüße, world");
  auto read = selection_->text(1000);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "grüße, world");
}

// A notice that we lost the clipboard can reach us after we took it back (another program
// copied just before our write): it must not wipe what we now offer.
TEST_F(SelectionTest, ALateLossNoticeKeepsOurNewContents) {
  ASSERT_TRUE(selection_->set_text("written after the loss"));
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  ASSERT_TRUE(atom);
  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
  ASSERT_TRUE(owner && owner->owner != XCB_NONE);
  // A hand-made notice naming the current owner window. With an empty event mask the X server
  // delivers it to the client that created that window, which is the Selection's own connection.
  xcb_selection_clear_event_t clear{};
  clear.response_type = XCB_SELECTION_CLEAR;
  clear.time = XCB_CURRENT_TIME;
  clear.owner = owner->owner;
  clear.selection = atom->atom;
  xcb_send_event(c, 0, owner->owner, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&clear));
  // A round trip: the notice is in our queue before the paste's request.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::free(owner);
  std::free(atom);
  xcb_disconnect(c);
  EXPECT_EQ(xclip_pastes(), "written after the loss");
}

TEST_F(SelectionTest, ReadsTextAnotherProgramCopied) {
  xclip_copies("from xclip\n");
  auto text = selection_->text(1000);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "from xclip\n");
  // The text has 11 bytes, so a limit of 5 gives an error rather than the first 5 bytes.
  EXPECT_FALSE(selection_->text(5)) << "longer than the limit";
  // Text on the clipboard is no error for files(): the call succeeds with an empty list.
  auto files = selection_->files();
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

TEST_F(SelectionTest, LargeTextsGoInPiecesBothWays) {
  std::string big;
  // Each line carries its number, so a piece that is lost, repeated or out of order changes the
  // text and fails the comparison.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(selection_->set_text(big));
  EXPECT_EQ(xclip_pastes(), big);
  // The limit is inclusive: exactly big.size() bytes are accepted, while one byte less than the
  // text is refused at the end of this test.
  auto ours = selection_->text(big.size());
  ASSERT_TRUE(ours) << ours.error().text();
  EXPECT_TRUE(*ours == big);

  std::string other = big.substr(0, 700000) + "end";
  xclip_copies(other);
  auto text = selection_->text(other.size());
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, other);
  EXPECT_FALSE(selection_->text(other.size() - 1));
}

TEST_F(SelectionTest, FileListsBothWays) {
  ASSERT_TRUE(selection_->set_files({"/tmp/a b.txt", "/tmp/é"}));
  // In this form each URI ends with CRLF, a space becomes %20 and é its two UTF-8 bytes C3 A9. The
  // GNOME form below starts with a verb line and puts a plain newline between entries, none after
  // the last.
  EXPECT_EQ(xclip_pastes("text/uri-list"), "file:///tmp/a%20b.txt\r\nfile:///tmp/%C3%A9\r\n");
  EXPECT_EQ(xclip_pastes("x-special/gnome-copied-files"),
            "copy\nfile:///tmp/a%20b.txt\nfile:///tmp/%C3%A9");
  auto ours = selection_->files();
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/é"}));
  EXPECT_FALSE(selection_->text(1000)) << "a file list is no text";

  // The comment line is skipped, the host localhost counts as local, and %2B decodes to a plus
  // sign.
  xclip_copies("# a comment\nfile:///home/x/one\nfile://localhost/two%2B\n", "text/uri-list");
  EXPECT_EQ(selection_->files().value(), (std::vector<std::string>{"/home/x/one", "/two+"}));
  xclip_copies("cut\nfile:///three", "x-special/gnome-copied-files");
  EXPECT_EQ(selection_->files().value(), std::vector<std::string>{"/three"});
}

TEST(UriList, KeepsOnlyLocalWellFormedFiles) {
  // Only the first and last entries survive: the others have another scheme, another host, an
  // escape that is not hexadecimal, or an encoded NUL that would cut a C path short. In the last,
  // %41 decodes to A, giving /fA.
  EXPECT_EQ(parse_uri_list("file:///a\r\nhttp://x/y\nfile://elsewhere/b\nfile:///c%zz\n"
                           "file:///d%00e\nfile:///f%41"),
            (std::vector<std::string>{"/a", "/fA"}));
  EXPECT_EQ(file_uri("/x/100%/ü"), "file:///x/100%25/%C3%BC");
}

}  // namespace
}  // namespace qm::clipboard
