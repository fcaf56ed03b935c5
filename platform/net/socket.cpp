/*
 * Runs TCP connections and listeners on non-blocking descriptors, with poll doing the waiting.
 * Reading, writing and accepting share one pattern: try the call first, wait only when it would
 * block, then try again until it succeeds, fails or the deadline passes. Deadlines are fixed
 * points in time, so retries don't extend them. The reader and writer halves work out such a
 * deadline for each call and pass it to the Socket they share.
 */
#include "platform/net/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qm::net {
namespace {

// Milliseconds to give poll for a deadline: -1 waits for ever, 0 means it has passed.
int poll_wait(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  // Rounded up, so that 0.4 ms left waits 1 ms; rounded down it would be 0, and wait_for would
  // spin until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
}

// Waits until the descriptor is ready for `events`; false when the deadline passed.
Result<bool> wait_for(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, poll_wait(deadline));
    // Errors and hang-ups also count as ready; the caller's next call on the descriptor then
    // reports them.
    if (ready > 0) return true;
    if (ready == 0) {
      // poll can return before the deadline when the wait was capped at INT_MAX, so the clock
      // decides, not the return value.
      if (deadline && Clock::now() >= *deadline) return false;
      continue;
    }
    // After a signal the loop starts over with the time that is left.
    if (errno != EINTR) return Error::from_errno("poll");
  }
}

Result<void> set_nodelay(int fd) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return Error::from_errno("setting TCP_NODELAY");
  }
  return {};
}

// Tries a single address. The Socket owns the descriptor from the start, so each early return
// closes it.
Result<Socket> connect_one(const addrinfo& address, Clock::time_point deadline) {
  Socket socket(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         address.ai_protocol));
  if (socket.fd() < 0) return Error::from_errno("socket");
  if (::connect(socket.fd(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Error::from_errno("connect");
    QM_TRY_ASSIGN(const bool ready, wait_for(socket.fd(), POLLOUT, deadline));
    if (!ready) return fail("connect timed out");
    // Being writable only means that the attempt is over. SO_ERROR tells how it ended, with 0 for
    // a connection.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return Error::from_errno("connect");
    }
    if (error != 0) return Error::from_errno("connect", error);
  }
  QM_TRY(set_nodelay(socket.fd()));
  return socket;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, moving a socket onto itself would close its own descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Socket> Socket::connect(std::string_view host, std::uint16_t port, Clock::duration timeout) {
  // Set before the lookup and shared by all addresses, so time spent on the name or on an address
  // that doesn't answer is missing for the next ones.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  if (const int status = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
      status != 0) {
    // getaddrinfo returns codes of its own, which gai_strerror puts into words.
    return Error("connect", Error("looking up " + name, Error(gai_strerror(status))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::optional<Error> last;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto socket = connect_one(*a, deadline);
    if (socket) return std::move(socket).value();
    // Only the error of the last address tried is reported.
    last = std::move(socket).error();
    if (Clock::now() >= deadline) break;
  }
  return last ? *last : fail("connect: no address for " + name);
}

Result<std::pair<Socket, Socket>> Socket::pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    return Error::from_errno("socketpair");
  }
  return std::pair<Socket, Socket>(Socket(fds[0]), Socket(fds[1]));
}

Result<std::size_t> Socket::read_some(std::span<std::uint8_t> into,
                                      std::optional<Clock::time_point> deadline) {
  // An empty buffer gives 0 as well, so callers must not take that 0 for the end of the stream.
  if (into.empty()) return std::size_t{0};
  for (;;) {
    // Comes before any look at the deadline, so data that has already arrived is returned even
    // when the deadline has passed.
    const ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno("read");
    QM_TRY_ASSIGN(const bool ready, wait_for(fd_, POLLIN, deadline));
    if (!ready) return fail("read timed out");
  }
}

// On an error or time-out part of the bytes may already have been sent, and the caller isn't told
// how many.
Result<void> Socket::write_all(ByteView bytes, std::optional<Clock::time_point> deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      // send may take fewer bytes than offered: if 4 of 10 go out, the loop goes on with the
      // remaining 6.
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno("write");
    QM_TRY_ASSIGN(const bool ready, wait_for(fd_, POLLOUT, deadline));
    if (!ready) return fail("write timed out");
  }
  return {};
}

Result<SocketAddress> Socket::peer_address() const {
  // Large enough for an address of either IP version; length goes in as the room available and
  // comes back as the size used.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Error::from_errno("getpeername");
  }
  return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length);
}

Result<SocketAddress> Socket::local_address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Error::from_errno("getsockname");
  }
  return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length);
}

void Socket::shutdown() {
  // The descriptor stays open until the destructor, so its number can't be reused while another
  // thread is still reading or writing on it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<Listener> Listener::bind(std::string_view address, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST allows numeric addresses only, so binding never waits for a name lookup.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string name(address);
  const std::string service = std::to_string(port);
  if (const int status = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
      status != 0) {
    return Error("listening on " + name, Error(gai_strerror(status)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  Socket socket(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         found->ai_protocol));
  if (socket.fd() < 0) return Error::from_errno("socket");
  // Lets a restarted program bind the port again while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(socket.fd(), found->ai_addr, found->ai_addrlen) != 0) {
    return Error::from_errno("binding " + name + ":" + service);
  }
  if (::listen(socket.fd(), 64) != 0) return Error::from_errno("listen");
  // Port 0 lets the system choose, so the real port has to be read back from the bound socket.
  QM_TRY_ASSIGN(const SocketAddress bound, socket.local_address());
  const std::uint16_t actual = bound.port();
  return Listener(std::move(socket), actual);
}

Result<Listener> Listener::clone() const {
  // Both descriptors share one queue of connections, so each connection goes to just one of them.
  // Non-blocking mode is shared too, but close-on-exec belongs to the descriptor and has to be
  // asked for.
  const int fd = ::fcntl(socket_.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno("copying the listener");
  return Listener(Socket(fd), port_);
}

Result<std::optional<Socket>> Listener::accept(Clock::duration wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    // The new socket doesn't inherit non-blocking mode from the listener on Linux, and reads and
    // writes need it for their deadlines.
    const int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // Owned before the next step, so a failure there closes the connection.
      Socket socket(fd);
      QM_TRY(set_nodelay(fd));
      return std::optional<Socket>(std::move(socket));
    }
    // ECONNABORTED means that this client gave up before it was accepted; the listener itself is
    // still fine.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno("accept");
    // When a clone takes the connection first, accept would block again and the loop waits for the
    // time left.
    QM_TRY_ASSIGN(const bool ready, wait_for(socket_.fd(), POLLIN, deadline));
    if (!ready) return std::optional<Socket>();
  }
}

Result<std::size_t> SocketReader::read_some(std::span<std::uint8_t> into) {
  std::optional<Clock::time_point> until = deadline_;
  if (timeout_) {
    const auto limit = Clock::now() + *timeout_;
    // With a deadline 5 seconds away and a time-out of 2 the read ends after 2 seconds; with a
    // deadline 1 second away, after 1. With neither it waits without limit.
    until = until ? std::min(*until, limit) : limit;
  }
  return socket_->read_some(into, until);
}

Result<void> SocketWriter::write_all(ByteView bytes) {
  std::optional<Clock::time_point> until;
  // The time-out covers the whole call, not each piece sent, so a large write to a slow peer must
  // finish within it.
  if (timeout_) until = Clock::now() + *timeout_;
  return socket_->write_all(bytes, until);
}

// The descriptor is closed once both halves and every other holder of the pointer are gone.
// Closing either half shuts down both directions, so it ends the other half too.
Halves split(std::shared_ptr<Socket> socket) {
  return {std::make_unique<SocketReader>(socket), std::make_unique<SocketWriter>(socket)};
}

}  // namespace qm::net
