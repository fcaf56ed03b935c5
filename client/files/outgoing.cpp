#include "client/files/outgoing.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace qm::files {

namespace {

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

constexpr std::uint64_t kMaxWindow = 64 * kChunk;

}  // namespace

std::uint64_t random_file_id() {
  std::uint64_t id = 0;
  while (id == 0) {
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) id = 0;
  }
  return id;
}

Result<Outgoing> Outgoing::open(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty()) name = path.string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Can't read " + name);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return fail("Can't read " + name);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(name + " is a folder. Send the files inside it");
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(name + " isn't a file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSize) {
    ::close(fd);
    return fail(name + " is larger than 4 GB");
  }
  Outgoing out;
  out.fd_ = fd;
  out.id_ = random_file_id();
  out.name_ = std::move(name);
  out.size_ = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns_ = mtime_ns(st);
  return out;
}

Outgoing::Outgoing(Outgoing&& other) noexcept {
  *this = std::move(other);
}

Outgoing& Outgoing::operator=(Outgoing&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    id_ = other.id_;
    name_ = std::move(other.name_);
    size_ = other.size_;
    read_ = other.read_;
    confirmed_ = other.confirmed_;
    window_ = other.window_;
    started_ = other.started_;
    mtime_ns_ = other.mtime_ns_;
  }
  return *this;
}

Outgoing::~Outgoing() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<Chunk>> Outgoing::next() {
  if (!started_ && size_ == 0) {
    started_ = true;
    return std::optional<Chunk>(Chunk{0, {}});
  }
  if (read_ >= size_) return std::optional<Chunk>();
  if (read_ - std::min(confirmed_, read_) >= window_) return std::optional<Chunk>();
  struct stat st {};
  if (fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size_ ||
      mtime_ns(st) != mtime_ns_) {
    return fail(name_ + " changed while it was being sent");
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size_ - read_));
  Chunk chunk{read_, Bytes(want)};
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd_, chunk.bytes.data() + got, want - got, static_cast<off_t>(read_ + got));
    if (n < 0) return fail("Can't read " + name_);
    if (n == 0) return fail(name_ + " changed while it was being sent");
    got += static_cast<std::size_t>(n);
  }
  read_ += want;
  started_ = true;
  return std::optional<Chunk>(std::move(chunk));
}

void Outgoing::confirm(std::uint64_t upto) {
  upto = std::min(upto, read_);
  if (upto > confirmed_) {
    confirmed_ = upto;
    // Each confirmation that keeps up lets one more chunk be on its way.
    window_ = std::min(kMaxWindow, window_ + kChunk);
  } else if (upto < confirmed_) {
    window_ = std::max<std::uint64_t>(kChunk, window_ / 2);
  }
}

}  // namespace qm::files
