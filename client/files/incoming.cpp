#include "client/files/incoming.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "client/files/outgoing.hpp"

namespace qm::files {

std::string safe_file_name(std::string_view name) {
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  }
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  if (out.empty()) out = "file";
  return out;
}

Result<Incoming> Incoming::create(const std::filesystem::path& folder, std::uint64_t id,
                                  std::string_view name, std::uint64_t size) {
  Incoming in;
  in.id_ = id;
  in.name_ = safe_file_name(name);
  in.size_ = size;
  in.folder_ = folder;
  if (size > kMaxSize) return fail(in.name_ + " is too large. Files up to 4 GB can be sent");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  in.partial_ = folder / ("." + in.name_ + "." + std::to_string(id) + ".part");
  in.fd_ = ::open(in.partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (in.fd_ < 0) {
    in.partial_.clear();
    return fail("Can't save " + in.name_ + " there");
  }
  return in;
}

Incoming::Incoming(Incoming&& other) noexcept {
  *this = std::move(other);
}

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    id_ = other.id_;
    name_ = std::move(other.name_);
    size_ = other.size_;
    received_ = other.received_;
    folder_ = std::move(other.folder_);
    partial_ = std::exchange(other.partial_, {});
  }
  return *this;
}

Incoming::~Incoming() {
  discard();
}

void Incoming::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!partial_.empty()) ::unlink(partial_.c_str());
  partial_.clear();
}

Result<std::optional<std::filesystem::path>> Incoming::add(std::uint64_t offset, ByteView bytes) {
  if (fd_ < 0) return fail("That file was cancelled");
  if (offset != received_) return fail("Parts of " + name_ + " arrived out of order");
  if (bytes.size() > size_ - received_) return fail(name_ + " is larger than announced");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Can't save " + name_ + " there");
    }
    done += static_cast<std::size_t>(n);
  }
  received_ += bytes.size();
  if (received_ < size_) return std::optional<std::filesystem::path>();
  if (::close(std::exchange(fd_, -1)) != 0) return fail("Can't save " + name_ + " there");
  // A free name: "name.ext", then "name 2.ext", "name 3.ext", ... never replacing a file.
  std::filesystem::path base(name_);
  std::string stem = base.stem().string(), ext = base.extension().string();
  if (stem.empty()) stem = name_, ext.clear();
  for (int n = 1; n < 10000; ++n) {
    std::filesystem::path target =
        folder_ / (n == 1 ? name_ : stem + " " + std::to_string(n) + ext);
    if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      partial_.clear();
      return std::optional<std::filesystem::path>(target);
    }
    if (errno != EEXIST) break;
  }
  return fail("Can't save " + name_ + " there");
}

}  // namespace qm::files
