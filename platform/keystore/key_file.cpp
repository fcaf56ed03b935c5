#include "platform/keystore/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/folders.hpp"
#include "platform/write_replace.hpp"

namespace qm::keystore {
namespace {

// Key items are a few dozen bytes; anything far larger is not one of ours.
constexpr std::size_t kLargestItem = 64 * 1024;

// Keeps letters, digits, space, '-' and '_' and writes every other byte as %XX, so that no
// service or account name can reach outside the folder or collide with another.
std::string encode_name(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == ' ' || c == '-' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<void> check_private(const std::filesystem::path& path, const struct stat& info,
                           bool folder) {
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    return fail(path.string() + (folder ? " is not a folder" : " is not a plain file"));
  }
  if (info.st_uid != ::geteuid()) return fail(path.string() + " belongs to another user");
  if ((info.st_mode & 077) != 0) return fail(path.string() + " can be read by other users");
  return {};
}

// False when the folder doesn't exist yet.
Result<bool> check_folder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return Error::from_errno(folder.string());
  }
  QM_TRY(check_private(folder, info, true));
  return true;
}

}  // namespace

KeyFile::KeyFile(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path KeyFile::item_path(std::string_view service, std::string_view account) const {
  return folder_ / (encode_name(service) + "." + encode_name(account) + ".key");
}

Result<std::filesystem::path> KeyFile::default_folder() {
  QM_TRY_ASSIGN(std::filesystem::path data, folders::application_data());
  return data / "Quillmere keys";
}

Result<std::optional<Bytes>> KeyFile::read(std::string_view service, std::string_view account) {
  QM_TRY_ASSIGN(bool exists, check_folder(folder_));
  if (!exists) return std::optional<Bytes>();

  std::filesystem::path path = item_path(service, account);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Bytes>();
    if (errno == ELOOP) return fail(path.string() + " is a symbolic link");
    return Error::from_errno(path.string());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The checks look at the file that was opened, so it can't be swapped in between.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error::from_errno(path.string());
  QM_TRY(check_private(path, info, false));
  if (static_cast<std::size_t>(info.st_size) > kLargestItem) {
    return fail(path.string() + " is too large to be a key");
  }

  Bytes content(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(path.string());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > static_cast<std::size_t>(info.st_size)) {
    return fail(path.string() + " changed while it was read");
  }
  content.resize(got);
  return std::optional<Bytes>(std::move(content));
}

Result<void> KeyFile::store(std::string_view service, std::string_view account, ByteView secret) {
  QM_TRY_ASSIGN(bool exists, check_folder(folder_));
  if (!exists) {
    std::error_code error;
    std::filesystem::create_directories(folder_.parent_path(), error);
    if (error) return Error(folder_.parent_path().string(), Error(error.message()));
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::from_errno(folder_.string());
    }
    // Whatever is there now, made by us or not, must pass the same checks.
    QM_TRY(check_folder(folder_));
  }
  return write_replace(item_path(service, account), secret);
}

}  // namespace qm::keystore
