/*
 * Takes a logind lock over D-Bus and owns the descriptor that stands for it. Inhibitor::take runs
 * ask, which opens a private bus connection, calls Inhibit and picks the descriptor out of the
 * reply, while a Deadline thread stands by to cancel the work. When no descriptor is obtained the
 * result is -1, which makes an Inhibitor that holds nothing. Moving hands the descriptor over and
 * leaves -1 behind, so it is closed once.
 */
#include "platform/awake/inhibitor.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qm::awake {
namespace {

template <class T>
struct Unref {
  void operator()(T* p) const noexcept {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// Cancels the bus work if it hasn't ended within the time-out: connecting to a bus that
// accepts but never answers would otherwise block.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, cancellable, limit] {
          std::unique_lock lock(lock_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; }))
            g_cancellable_cancel(cancellable);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(lock_);
      // Set under the lock, so that the thread can't check the flag, miss the notification and
      // then sleep out the whole limit.
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable done_cv_;
  bool done_ = false;
  // Declared last: the thread uses the mutex, condition and flag as soon as it starts, so they
  // must exist by then.
  std::thread thread_;
};

int ask(const std::string& what, const std::string& why) {
  Ref<GCancellable> cancellable(g_cancellable_new());
  // Destroyed before cancellable, so its thread is joined while the pointer it holds is still
  // valid. The one limit spans the address lookup, the connection and the call together.
  Deadline deadline(cancellable.get(), kBusTimeout);

  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable.get(), nullptr);
  if (!address) return -1;
  // A connection of our own, closed once the answer is in: the lock is the descriptor alone.
  Ref<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable.get(), nullptr));
  g_free(address);
  if (!bus) return -1;
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  GUnixFDList* raw_fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", what.c_str(), "Quillmere", why.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<gint>(kBusTimeout.count()), nullptr, &raw_fds, cancellable.get(), nullptr);
  Ref<GUnixFDList> fds(raw_fds);
  int fd = -1;
  if (reply) {
    gint32 handle = -1;
    g_variant_get(reply, "(h)", &handle);
    g_variant_unref(reply);
    // The handle is an index into the descriptor list sent with the reply, not a descriptor
    // itself, hence the range check.
    if (fds && handle >= 0 && handle < g_unix_fd_list_get_length(fds.get()))
      fd = g_unix_fd_list_get(fds.get(), handle, nullptr);  // a duplicate of our own
  }
  // A child process that inherited the descriptor would keep the lock alive after we close ours.
  if (fd >= 0) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return fd;
}

}  // namespace

Inhibitor Inhibitor::take(const std::string& what, const std::string& why) {
  return Inhibitor(ask(what, why));
}

Inhibitor::Inhibitor(Inhibitor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Inhibitor& Inhibitor::operator=(Inhibitor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Inhibitor::~Inhibitor() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace qm::awake
