/*
 * Starts a private dbus-daemon and, on a thread of its own, a GLib main loop that serves the login
 * manager's Inhibit call there. An answered call makes a pipe: the caller gets the write end, and
 * the loop watches the read end, whose hang-up marks the lock as released. The test's thread and
 * the loop's thread share the lock list and the ready flag under one mutex. The daemon has to be
 * up before the service connects, and is stopped after the service is gone.
 */
#include "tools/login1_double.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

namespace qm::testing {
namespace {

// GDBus checks incoming calls against this description before it passes them on, so call() can
// unpack four strings without testing their types.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/>
      <arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="h" name="pipe_fd" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

// The part that lives on the loop's thread. `answers` is set before that thread starts and not
// changed afterwards, so it is read without the mutex; `locks`, `unanswered` and `ready` are
// changed under it.
struct Login1Double::Service {
  bool answers = true;
  mutable std::mutex lock;
  std::vector<Lock> locks;
  std::vector<GDBusMethodInvocation*> unanswered;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  bool ready = false;
  std::thread thread;

  struct Watch {
    Service* service;
    // An index and not a pointer, because the vector may move its elements when it grows.
    std::size_t index;
  };

  // Runs on the loop's thread once the last copy of the write end is closed. Returning
  // G_SOURCE_REMOVE drops the source, which also frees its Watch.
  static gboolean released(gint fd, GIOCondition, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    {
      std::lock_guard guard(watch->service->lock);
      watch->service->locks[watch->index].released = true;
    }
    close(fd);
    return G_SOURCE_REMOVE;
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Service*>(data);
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    if (!self->answers) {
      std::lock_guard guard(self->lock);
      // The extra reference keeps the invocation alive without a reply, so the caller goes on
      // waiting; the destructor gives it back.
      self->unanswered.push_back(static_cast<GDBusMethodInvocation*>(g_object_ref(invocation)));
      return;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "no pipe");
      return;
    }
    std::size_t index;
    {
      std::lock_guard guard(self->lock);
      index = self->locks.size();
      self->locks.push_back(Lock{what, who, why, mode, false});
    }
    GUnixFDList* fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, ends[1], nullptr);  // a duplicate goes to the caller
    // Our own copy must go, as must the list's below. While either stayed open in this process,
    // the read end would see no hang-up when the holder lets go.
    close(ends[1]);
    // The 0 is a position in the descriptor list, not a descriptor number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                            fds);
    g_object_unref(fds);
    GSource* source = g_unix_fd_source_new(ends[0], static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
    // GLib calls a descriptor source's callback with the descriptor and condition first.
    g_source_set_callback(
        source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&released)),
        new Watch{self, index}, [](gpointer data) { delete static_cast<Watch*>(data); });
    g_source_attach(source, self->context);
    g_source_unref(source);
  }

  void run(const std::string& address) {
    // Must come before the connection and the registration: GDBus delivers calls in the context
    // that was the thread's default when the object was registered.
    g_main_context_push_thread_default(context);
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable vtable = {call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned) {
        g_variant_unref(owned);
        std::lock_guard guard(lock);
        // Set after the object is registered and the name request has been answered, so a client
        // that waited for ready() finds the object in place.
        ready = true;
      }
    }
    // Runs even without a connection, so the destructor finds a loop to stop in either case.
    g_main_loop_run(loop);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
  }

  ~Service() {
    if (thread.joinable()) {
      // The loop's thread holds this context, so the quit is queued and carried out there, not on
      // the calling thread.
      g_main_context_invoke(
          context,
          [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
          },
          loop);
      thread.join();
    }
    // The thread has been joined by now, so the mutex isn't needed.
    for (GDBusMethodInvocation* invocation : unanswered) g_object_unref(invocation);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

Login1Double::Login1Double(bool answers) {
  char pattern[] = "/tmp/qm-login1.XXXXXX";
  if (!mkdtemp(pattern)) return;
  dir_ = pattern;
  int fds[2];
  // Made without close-on-exec on purpose: the daemon inherits the write end and prints its
  // address to that descriptor number. Its copy of the read end is closed by the file action
  // below.
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const bool started = daemon_.spawn(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile",
       "--address=unix:path=" + dir_ + "/bus", "--print-address=" + std::to_string(fds[1])},
      &actions);
  posix_spawn_file_actions_destroy(&actions);
  // With our write end closed, a daemon that dies early gives end of file at once instead of the
  // ten-second poll timeout.
  close(fds[1]);
  std::string address;
  if (started) {
    pollfd pfd{fds[0], POLLIN, 0};
    char c;
    while (poll(&pfd, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') address += c;
  }
  close(fds[0]);
  if (address.empty()) return;
  address_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address);
  service_ = std::make_unique<Service>();
  service_->answers = answers;
  service_->thread = std::thread([service = service_.get(), address] { service->run(address); });
  // Waits at most 500 × 10 ms, about five seconds; after that ready() simply stays false.
  for (int i = 0; i < 500 && !ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Login1Double::~Login1Double() {
  // The service goes first so that it can close its connection while the daemon still runs. The
  // directory, which holds the daemon's socket, goes last.
  service_.reset();
  daemon_.stop();
  address_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool Login1Double::ready() const {
  if (!service_) return false;
  std::lock_guard guard(service_->lock);
  return service_->ready;
}

std::vector<Login1Double::Lock> Login1Double::locks() const {
  if (!service_) return {};
  std::lock_guard guard(service_->lock);
  return service_->locks;
}

bool Login1Double::wait_for(std::size_t count, std::size_t released,
                            std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const std::vector<Lock> now = locks();
    std::size_t let_go = 0;
    for (const Lock& l : now) let_go += l.released;
    // Both numbers must match exactly in one snapshot: with three locks taken, waiting for two
    // runs into the limit.
    if (now.size() == count && let_go == released) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace qm::testing
