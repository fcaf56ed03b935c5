/*
 * Checks that one copy at a time holds a folder, and that a later copy knocks on the holder's port
 * and gives way. A claim has three outcomes: an error, an empty value when another copy holds the
 * folder, or a held lock with a listener whose port is written to a file. The tests that need a
 * rival fork a real process, which reports back over a pipe.
 */
#include "viewer/startup/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "tools/scratch_folder.hpp"

// POSIX leaves this declaration to the program; posix_spawnp below needs it to pass the
// environment on.
extern char** environ;

namespace qm::viewer {
namespace {

using std::chrono::steady_clock;

// A second process that holds the running copy in `folder` and reports on a pipe: "r" once
// it holds it, then "k" for every connection to its port.
class FirstCopy {
 public:
  // Returns once the child reports "r", so a test can count on the folder being held from then on.
  explicit FirstCopy(const std::filesystem::path& folder) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    // The child never leaves this block: it exits or loops until killed. Otherwise it would go on
    // to run the rest of the tests as a second copy of the test program.
    if (pid_ == 0) {
      ::close(fds[0]);
      auto claimed = claim_single_instance(folder);
      // _exit skips the exit handlers and buffers copied from the parent. The pipe then closes, so
      // the parent's wait for "r" ends at once with 0 instead of taking ten seconds.
      if (!claimed || !*claimed) ::_exit(3);
      (void)!::write(fds[1], "r", 1);
      for (;;) {
        auto accepted = (*claimed)->listener.accept(std::chrono::seconds(1));
        if (accepted && *accepted) (void)!::write(fds[1], "k", 1);
      }
    }
    ::close(fds[1]);
    reports_ = fds[0];
    EXPECT_EQ(next(std::chrono::seconds(10)), 'r');
  }
  ~FirstCopy() {
    kill();
    ::close(reports_);
  }
  // Waits for the child to be gone, so its descriptors are closed by the time a test claims the
  // folder again.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call, such as the destructor's, do nothing rather than signal a number the
    // system may have given to another process.
    pid_ = -1;
  }
  // The next report, or 0 when none comes in time.
  char next(std::chrono::milliseconds wait) {
    pollfd p{reports_, POLLIN, 0};
    // poll also returns 1 when the child has ended; the read then gets no bytes, and that too
    // comes back as 0.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return 0;
    char c = 0;
    return ::read(reports_, &c, 1) == 1 ? c : 0;
  }

 private:
  pid_t pid_ = -1;
  int reports_ = -1;
};

// A file that can't be opened reads as an empty string.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SingleInstance, ReadsThePortFileLeniently) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // Surrounding space and a plus sign are accepted, and 0 counts as a number. 65536 is one more
  // than 16 bits hold, so it gives nothing.
  const Case cases[] = {{" 52814 \n", 52814}, {"+80", 80},   {"0", 0},
                        {"65535", 65535},     {"65536", {}}, {"", {}},
                        {"-1", {}},           {"80 81", {}}, {"0x50", {}}};
  for (const Case& c : cases) EXPECT_EQ(read_port(c.text), c.port) << c.text;
}

TEST(SingleInstance, TheFirstCopyHoldsAPrivateFolderAndWritesItsPort) {
  testing::ScratchFolder scratch;
  const auto folder = scratch / "data" / "Quillmere";
  auto claimed = claim_single_instance(folder);
  ASSERT_TRUE(claimed) << claimed.error().text();
  ASSERT_TRUE(*claimed);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits; 0700 leaves access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(read_all(folder / PORT_FILE), std::to_string((*claimed)->listener.port()));
  EXPECT_TRUE(::fcntl((*claimed)->lock.fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(SingleInstance, ASecondCopyKnocksAndEndsQuietly) {
  testing::ScratchFolder scratch;
  FirstCopy first(scratch.path());
  const auto started = steady_clock::now();
  auto second = claim_single_instance(scratch.path());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(*second);
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(first.next(std::chrono::seconds(5)), 'k');

  // Without a usable port file it still ends, and knocks on nothing.
  for (const char* port_text : {"", "not a port", "1"}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next claim. "1" does read as a port, but not as the first copy's.
    std::ofstream(scratch / PORT_FILE) << port_text;
    auto again = claim_single_instance(scratch.path());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(*again);
  }
  std::filesystem::remove(scratch / PORT_FILE);
  auto gone = claim_single_instance(scratch.path());
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(*gone);
  // A knock from any of the four claims above would still be waiting in the pipe, so one check at
  // the end covers them all.
  EXPECT_EQ(first.next(std::chrono::milliseconds(300)), 0);
}

TEST(SingleInstance, AKilledCopyLeavesNothingThatBlocks) {
  testing::ScratchFolder scratch;
  FirstCopy first(scratch.path());
  const std::string old_port = read_all(scratch / PORT_FILE);
  // SIGKILL leaves no chance to tidy up, so the port file stays behind and the next claim has to
  // replace it.
  first.kill();
  auto next = claim_single_instance(scratch.path());
  ASSERT_TRUE(next) << next.error().text();
  ASSERT_TRUE(*next);
  EXPECT_EQ(read_all(scratch / PORT_FILE), std::to_string((*next)->listener.port()));
}

TEST(SingleInstance, AChildProgramDoesNotKeepTheLock) {
  testing::ScratchFolder scratch;
  auto claimed = claim_single_instance(scratch.path());
  ASSERT_TRUE(claimed && *claimed);
  pid_t child = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  claimed->reset();  // this copy ends; its child lives on

  // The child is still running during this claim. It is ended before the checks, since a failed
  // ASSERT returns at once and would leave it behind.
  auto next = claim_single_instance(scratch.path());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(*next) << "the child kept the lock";
}

TEST(SingleInstance, TheListenerClosesEveryConnectionUnread) {
  testing::ScratchFolder scratch;
  auto claimed = claim_single_instance(scratch.path());
  ASSERT_TRUE(claimed && *claimed);
  // Declared after the claim, so it is destroyed first, while the listener it was given still
  // exists.
  auto listener = InstanceListener::spawn((*claimed)->listener, window::Handle());
  ASSERT_TRUE(listener) << listener.error().text();
  // More than one round shows that the thread goes on accepting after it has closed a connection.
  for (int i = 0; i < 3; ++i) {
    auto socket =
        net::Socket::connect("127.0.0.1", (*claimed)->listener.port(), std::chrono::seconds(2));
    ASSERT_TRUE(socket) << socket.error().text();
    std::uint8_t byte = 0;
    auto got =
        socket->read_some(std::span(&byte, 1), steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, 0u);  // closed, nothing written back
  }
}

}  // namespace
}  // namespace qm::viewer
