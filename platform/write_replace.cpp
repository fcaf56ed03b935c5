#include "platform/write_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm {
namespace {

// Closes the descriptor it holds when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (where a delayed write error shows up).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

Error os_error(int errnum) {
  Error full = Error::from_errno("", errnum);
  return *full.cause();
}

Result<void> write_replace(const std::filesystem::path& path, ByteView bytes) {
  std::filesystem::path temporary = path;
  temporary.replace_extension("tmp");
  ::unlink(temporary.c_str());

  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0) return Error::from_errno(temporary.string());
  if (int e = write_all(file.get(), bytes)) return Error::from_errno(temporary.string(), e);
  // The data must be on the disk before the name points at it.
  if (::fsync(file.get()) != 0) return Error::from_errno(temporary.string());
  if (file.close() != 0) return Error::from_errno(temporary.string());

  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return Error("saving " + path.string(), os_error(errno));
  }

  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Error("saving " + path.string(), os_error(errno));
  // Some file systems can't flush a folder at all; the rename is as safe as they make it.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return Error("saving " + path.string(), os_error(errno));
  }
  return {};
}

Result<std::optional<Bytes>> read_file(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<Bytes>();
    return os_error(errno);
  }
  Bytes content;
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  std::uint8_t buffer[16384];
  while (true) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    content.insert(content.end(), buffer, buffer + n);
  }
  return std::optional<Bytes>(std::move(content));
}

}  // namespace qm
