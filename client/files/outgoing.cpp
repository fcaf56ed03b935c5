/*
 * Reads a local file and hands it out in chunks, at a pace set by how fast confirmations return.
 * open checks the path and fixes the name, id and size; next reads on from the descriptor's
 * position, and confirm moves the lower edge of the window and resizes it. They share the
 * counters, where confirmed_ stays at most sent_ and sent_ at most size_. restart sets these back
 * for another run under the same id.
 */
#include "client/files/outgoing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "client/files/limits.hpp"
#include "protocol/pairing.hpp"

namespace qm::files {
namespace {

// The last component of a path as the user gave it, or nothing for the root or a path
// that ends in "..".
std::optional<std::string> last_component(const std::filesystem::path& path) {
  std::string text = path.native();
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // A path such as "a/b/./" is peeled in turns to "a/b/." and then "a/b". For "/." nothing is
    // left, which is refused below.
    if (text.size() >= 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
      continue;
    }
    break;
  }
  if (text.empty() || text == "/" || text == "." || text == "..") return std::nullopt;
  const std::size_t slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last == "..") return std::nullopt;
  return last;
}

// Invalid UTF-8 bytes become U+FFFD, so that the name can travel in JSON.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = b(at);
    std::size_t length = lead < 0x80                      ? 1
                         : (lead >= 0xC2 && lead <= 0xDF) ? 2
                         : (lead >= 0xE0 && lead <= 0xEF) ? 3
                         : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                          : 0;
    bool ok = length != 0 && at + length <= text.size();
    for (std::size_t i = 1; ok && i < length; ++i) ok = (b(at + i) & 0xC0) == 0x80;
    if (ok && length == 3) {
      const unsigned char second = b(at + 1);
      // Refuses overlong forms (E0 before a byte under A0) and surrogates, U+D800 to U+DFFF (ED
      // before A0 or more).
      ok = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second >= 0xA0);
    }
    if (ok && length == 4) {
      const unsigned char second = b(at + 1);
      // The same for overlong four-byte forms and for values above U+10FFFF.
      ok = !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second >= 0x90);
    }
    if (ok) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so ED A0 80 becomes three U+FFFD.
      at += 1;
    }
  }
  return out;
}

}  // namespace

Result<std::uint64_t> new_transfer_id() {
  std::array<std::uint8_t, 8> bytes{};
  auto filled = pairing::fill_random(bytes);
  if (!filled) return fail("system RNG failed: " + filled.error().text());
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  // The value stays below 2^52, which a double holds exactly.
  return value >> 12;
}

Result<Outgoing> Outgoing::open(const std::filesystem::path& path) {
  const auto component = last_component(path);
  if (!component) return fail("not a file");
  const std::string name = lossy_utf8(*component);

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return Error::from_errno("stat").context("Can't read " + name);
  }
  if (S_ISDIR(info.st_mode)) return fail(name + " is a folder. Compress it first, then send that");
  // The size is fixed here: bytes added later are not sent, and a file that shrinks makes next
  // fail.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > MAX_FILE_SIZE) return fail(name + " is larger than 4 GB");

  // Without O_NONBLOCK a named pipe would hold the caller until some writer came along.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::from_errno("open").context("Can't read " + name);
  struct stat opened {};
  // The path may lead elsewhere by now, so the opened descriptor itself is checked, which also
  // turns away pipes and devices.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return Error("not a regular file").context("Can't read " + name);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto id = new_transfer_id();
  // Until an Outgoing is built nothing owns the descriptor, so a failure has to close it by hand.
  if (!id) {
    ::close(fd);
    return std::move(id).error();
  }
  return Outgoing(fd, name, *id, size);
}

// The source is left with -1, so its destructor closes nothing. A new field must be added both
// here and in the assignment below.
Outgoing::Outgoing(Outgoing&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      id_(other.id_),
      size_(other.size_),
      sent_(other.sent_),
      confirmed_(other.confirmed_),
      window_(other.window_),
      started_(other.started_),
      probe_(other.probe_) {}

Outgoing& Outgoing::operator=(Outgoing&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    id_ = other.id_;
    size_ = other.size_;
    sent_ = other.sent_;
    confirmed_ = other.confirmed_;
    window_ = other.window_;
    started_ = other.started_;
    probe_ = other.probe_;
  }
  return *this;
}

Outgoing::~Outgoing() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<Outgoing::Chunk>> Outgoing::next(Clock::time_point now) {
  // For an empty file sent_ equals size_ from the start; started_ lets its one empty chunk out.
  if (sent_ == size_ && started_) return std::optional<Chunk>();
  // With a window of 2 and nothing confirmed, two full chunks go out and the third call gives
  // nothing.
  if (sent_ >= confirmed_ + window_ * CHUNK_SIZE) return std::optional<Chunk>();

  const std::uint64_t length = std::min(size_ - sent_, CHUNK_SIZE);
  Bytes bytes(length);
  std::size_t have = 0;
  // A read may return less than asked; the counters move only once the chunk is whole.
  while (have < length) {
    const ssize_t got = ::read(fd_, bytes.data() + have, length - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return Error::from_errno("read").context(name_ + " changed while it was being sent");
    if (got == 0) {
      return Error("the file ended early").context(name_ + " changed while it was being sent");
    }
    have += static_cast<std::size_t>(got);
  }

  Chunk chunk{sent_, std::move(bytes)};
  sent_ += length;
  started_ = true;
  // One measurement runs at a time, and it ends when the bytes sent up to here are confirmed.
  if (!probe_) probe_ = std::pair(now, sent_);
  return std::optional<Chunk>(std::move(chunk));
}

void Outgoing::confirm(std::uint64_t upto, Clock::time_point now) {
  // Late or repeated confirmations can't move the mark back.
  confirmed_ = std::max(confirmed_, std::min(upto, sent_));
  if (probe_ && probe_->second <= confirmed_) {
    // Quick answers take the window from 1 to 2 to 4, up to MAX_WINDOW; slow ones from 4 to 2 to
    // 1, where it stays.
    if (now - probe_->first < FAST_ROUND_TRIP) {
      window_ = std::min(window_ * 2, MAX_WINDOW);
    } else {
      window_ = std::max<std::uint64_t>(window_ / 2, 1);
    }
    probe_.reset();
  }
}

void Outgoing::restart() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return;
  sent_ = 0;
  confirmed_ = 0;
  window_ = 1;
  probe_.reset();
  // Lets next give an empty file's chunk again, and makes done() false.
  started_ = false;
}

}  // namespace qm::files
