/*
 * Streams one download to disk through a single descriptor, from a fresh temporary file to a name
 * no other file holds. The create step opens the temporary file, and add then appends chunks
 * strictly in sequence, with received_ serving as both the byte count and the next expected
 * offset. The last chunk claims a final name and renames the temporary file over it. fd_ and
 * finished_ together decide what cleanup remains, so moves hand both over and the destructor
 * relies on them.
 */
#include "client/files/incoming.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "client/files/limits.hpp"
#include "client/files/names.hpp"

namespace qm::files {

Result<Incoming> Incoming::create(const std::filesystem::path& folder, std::string_view name,
                                  std::uint64_t id, std::uint64_t size) {
  if (size > MAX_FILE_SIZE) return fail("That file is larger than 4 GB");
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(error.message());

  Incoming incoming;
  incoming.name_ = clean_file_name(name);
  incoming.folder_ = folder;
  // The longest result is 11 characters, 16 hex digits for a 64-bit id and 5 more, so 33 bytes
  // with the terminator.
  char hidden[48];
  std::snprintf(hidden, sizeof hidden, ".quillmere-%llx.part", static_cast<unsigned long long>(id));
  incoming.part_path_ = folder / hidden;
  incoming.id_ = id;
  incoming.size_ = size;
  // A hidden file left by an earlier run goes first: the new one is made fresh, never
  // through whatever link may stand at that name.
  ::unlink(incoming.part_path_.c_str());
  incoming.fd_ = ::open(incoming.part_path_.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (incoming.fd_ < 0) return Error::from_errno("open").context("Can't save files there");
  return incoming;
}

// The source is left with fd_ at -1 and finished_ true, so its destructor neither closes the
// descriptor nor deletes the file that now belongs here.
Incoming::Incoming(Incoming&& other) noexcept
    : name_(std::move(other.name_)),
      part_path_(std::move(other.part_path_)),
      folder_(std::move(other.folder_)),
      id_(other.id_),
      size_(other.size_),
      received_(other.received_),
      fd_(std::exchange(other.fd_, -1)),
      finished_(std::exchange(other.finished_, true)) {}

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    // Whatever this object was still receiving is closed and deleted before its fields are
    // overwritten; the self-check above keeps that from destroying its own file.
    discard();
    name_ = std::move(other.name_);
    part_path_ = std::move(other.part_path_);
    folder_ = std::move(other.folder_);
    id_ = other.id_;
    size_ = other.size_;
    received_ = other.received_;
    fd_ = std::exchange(other.fd_, -1);
    finished_ = std::exchange(other.finished_, true);
  }
  return *this;
}

Incoming::~Incoming() {
  discard();
}

void Incoming::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!finished_ && !part_path_.empty()) ::unlink(part_path_.c_str());
  finished_ = true;
}

Result<std::optional<std::filesystem::path>> Incoming::add(std::uint64_t offset, ByteView bytes) {
  // The sum cannot wrap: by then offset equals received_, which never exceeds size_.
  if (finished_ || offset != received_ || offset + bytes.size() > size_) {
    return fail("Part of the file went missing");
  }
  // An empty chunk is valid only for a zero-length file, where it is what triggers completion.
  if (bytes.empty()) {
    if (size_ != 0) return fail("Part of the file went missing");
  } else {
    std::size_t written = 0;
    // A write may take fewer bytes than asked, so the loop continues from where it stopped.
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return Error::from_errno("write").context("There isn't enough room for that file");
      }
      written += static_cast<std::size_t>(n);
    }
    received_ += bytes.size();
    if (received_ < size_) return std::optional<std::filesystem::path>();
  }

  // The name comes back as an empty file already created, which the rename replaces.
  QM_TRY_ASSIGN(auto target, reserve_name());
  ::close(std::exchange(fd_, -1));
  if (::rename(part_path_.c_str(), target.c_str()) != 0) {
    return Error::from_errno("rename");
  }
  finished_ = true;
  return std::optional(std::move(target));
}

Result<std::filesystem::path> Incoming::reserve_name() {
  std::string stem = name_;
  std::string extension;
  const std::size_t dot = name_.rfind('.');
  // A leading dot is not an extension: "a.tar.gz" becomes "a.tar 2.gz", but ".profile" becomes
  // ".profile 2".
  if (dot != std::string::npos && dot != 0) {
    stem = name_.substr(0, dot);
    extension = name_.substr(dot);
  }
  for (int n = 1; n <= 999; ++n) {
    const std::string candidate = n == 1 ? name_ : stem + " " + std::to_string(n) + extension;
    const std::filesystem::path path = folder_ / candidate;
    // O_EXCL makes testing and claiming the name one step, so an existing file is never
    // overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a taken name moves on to the next number; other errors would likely repeat for each
    // candidate.
    if (errno != EEXIST) return Error::from_errno("open").context("Can't save files there");
  }
  return fail("There are too many files with that name");
}

}  // namespace qm::files
