/*
 * Lets one copy of the program run per settings folder and brings its window forward when another
 * is started. claim_single_instance takes the file lock first; the winner opens a loopback port
 * and writes its number to the port file, while a later copy reads that file and connects. The
 * running copy's InstanceListener answers a connection by restoring and focusing the window. The
 * lock alone decides who runs; the port file only tells where to knock.
 */
#include "viewer/startup/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace qm::viewer {
namespace {

Result<void> make_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
  if (error) return Error(folder.parent_path().string(), Error(error.message()));
  // mkdir sets the rights as it creates the folder, so a new one is at no moment open to others;
  // the parents are made above with default rights.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) return Error::from_errno(folder.string());
    // A folder made by an older copy with looser rights becomes the user's alone.
    ::chmod(folder.c_str(), 0700);
  }
  return {};
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

Result<void> write_port(const std::filesystem::path& path, std::uint16_t port) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno("writing " + path.string());
  LockFile file(fd);  // only for closing
  const std::string digits = std::to_string(port);
  // write may take only part: if 3 of the 5 digits of 51234 go out, the next round sends the last
  // 2.
  std::size_t done = 0;
  while (done < digits.size()) {
    const ssize_t wrote = ::write(fd, digits.data() + done, digits.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return Error::from_errno("writing " + path.string());
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

void come_forward(const window::Handle& window) {
  window.send(window::Command::restore());
  window.send(window::Command::focus());
  window.request_repaint();
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint16_t> read_port(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // 65536 doesn't fit 16 bits and "12 34" leaves text unread; both are refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

Result<std::optional<Instance>> claim_single_instance(const std::filesystem::path& folder) {
  QM_TRY(make_private_folder(folder));
  const std::filesystem::path lock_path = folder / LOCK_FILE;
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(lock_path.string());
  LockFile lock(fd);
  // LOCK_NB makes a held lock fail at once instead of waiting. The kernel drops the lock when its
  // holder's process ends, so a file left by a crash blocks nobody.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return Error::from_errno("checking whether Quillmere is open");
    }
    // Another copy runs: knock on its port, if it left a usable one, and leave quietly.
    if (std::optional<std::string> text = read_text(folder / PORT_FILE)) {
      if (std::optional<std::uint16_t> port = read_port(*text)) {
        auto knocked = net::Socket::connect("127.0.0.1", *port, COME_FORWARD_WAIT);
        (void)knocked;
      }
    }
    return std::optional<Instance>();
  }
  QM_TRY_ASSIGN(net::Listener listener, net::Listener::bind("127.0.0.1", 0));
  // Port 0 above lets the system choose a free port, so the number is known only after the bind.
  // An error here or there releases the lock through its destructor.
  QM_TRY(write_port(folder / PORT_FILE, listener.port()));
  return std::optional<Instance>(Instance{std::move(lock), std::move(listener)});
}

Result<std::unique_ptr<InstanceListener>> InstanceListener::spawn(const net::Listener& listener,
                                                                  window::Handle window) {
  QM_TRY_ASSIGN(net::Listener copy, listener.clone());
  std::unique_ptr<InstanceListener> self(new InstanceListener());
  // The thread owns its copy of the listener but borrows stop_, which stays put because the object
  // lives on the heap, and outlives the thread because the destructor joins it.
  self->thread_ = std::thread(
      [stop = &self->stop_, copy = std::move(copy), window = std::move(window)]() mutable {
        while (!stop->load()) {
          // The time limit lets stop_ be looked at again within about 200 ms when no one knocks.
          auto accepted = copy.accept(std::chrono::milliseconds(200));
          if (!accepted) {
            std::this_thread::sleep_for(ACCEPT_PAUSE);
            continue;
          }
          // The connection itself carries nothing: it closes when `accepted` goes.
          if (*accepted) come_forward(window);
        }
      });
  return self;
}

InstanceListener::~InstanceListener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace qm::viewer
