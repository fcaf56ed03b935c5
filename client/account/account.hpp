#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/account/boxes.hpp"
#include "client/account/records.hpp"
#include "client/account/timings.hpp"
#include "client/account/value.hpp"
#include "platform/window/handle.hpp"
#include "protocol/result.hpp"

namespace qm::account {

// What the window shows of the account.
enum class SyncStatus : std::uint8_t {
  Connecting = 0,
  Synced = 1,
  Retrying = 2,
  SignedOut = 3,
  StartedOver = 4,
};

// Milliseconds since 1970 UTC by the wall clock; 0 before 1970.
std::uint64_t wall_clock_ms();

// The account's messages to the service, in the order they were put: unbounded, never
// blocking the window. Whatever is put after its task ended is dropped.
class Outgoing {
 public:
  void put(Value message);
  // Everything waiting, oldest first; the queue is left empty.
  std::deque<Value> take_all();
  std::optional<Value> take();
  // Called (outside the lock) after every put; the task's way to hear of one.
  void on_put(std::function<void()> wake);
  void close();

 private:
  std::mutex mutex_;
  std::deque<Value> messages_;
  std::function<void()> wake_;
  bool closed_ = false;
};

// The record behind the account's mutex.
struct AccountState {
  std::vector<Device> devices;
  Items items;
  std::uint64_t version = 0;
  bool loaded = false;
  SyncStatus status = SyncStatus::Connecting;
  // Set when the account is dropped: its task then writes nothing more here.
  bool dropped = false;
  // The clock of local changes; tests put their own in.
  std::function<std::uint64_t()> clock = wall_clock_ms;
};

struct Shared {
  mutable std::mutex mutex;
  AccountState state;
  std::shared_ptr<Outgoing> outgoing = std::make_shared<Outgoing>();
};

// Handles one message of the service under the state lock: a "vault" list merged by stamp,
// a "devices" list with the names opened. Returns the replies to send, in order.
// Errors: "no version", a device list that does not read, a reply that cannot be sealed.
Result<std::vector<Value>> receive(const Session& session, Shared& shared, const Value& message);

// Whether `incoming` takes the place of `local` in a merge: the later stamp; on a tie, when
// the two differ, a removal over an entry, else the entry whose JSON sorts later, so that
// every device settles the same tie the same way.
bool incoming_wins(const Item& local, const Item& incoming);

// The handle of a task on the shared network runtime; ending it aborts the task.
class TaskHandle {
 public:
  struct Control;
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() { abort(); }
  void abort();

 private:
  std::shared_ptr<Control> control_;
};

// The signed-in account: its session, the state shared with its task, the outgoing queue.
// Dropping it aborts the task and discards what is still queued.
class Account {
 public:
  Account(Session session, std::shared_ptr<Shared> shared, TaskHandle task);
  Account(Account&&) noexcept = default;
  Account& operator=(Account&&) noexcept;
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account();

  // A local addition or change of one computer, under its machine id.
  void put(Entry entry);
  // A local removal.
  void remove(const std::string& machine_id);
  // The entries of the map (removals left out) and the ids of the removals, in map order.
  std::vector<Entry> entries() const;
  std::vector<std::string> removed() const;
  // The removals with the stamp of each.
  std::vector<std::pair<std::string, std::uint64_t>> removals() const;
  // Asks the service to sign another device out, or this one.
  void remove_device(const std::string& device_id);
  void sign_out();

  const Session& session() const { return session_; }
  Shared& shared() const { return *shared_; }
  std::shared_ptr<Shared> shared_state() const { return shared_; }
  // The status and a copy of the devices, read together.
  std::pair<SyncStatus, std::vector<Device>> status_and_devices() const;
  // The status and whether a list is loaded, read together.
  std::pair<SyncStatus, bool> status_and_loaded() const;

  // The local-change rule, under the state lock.
  void publish(const std::string& machine_id, std::optional<Entry> entry);

 private:
  void drop();
  Session session_;
  std::shared_ptr<Shared> shared_;
  TaskHandle task_;
};

// Starts syncing: the state, the queue and the account task on the network runtime.
Account start_account_sync(Session session, std::string computer_name, window::Handle window,
                           Timings timings = {});

// A pending sign-in of this computer: the link shown as a QR code, the session its task fills
// once the phone delivered it. Dropping it aborts the task.
class Invitation {
 public:
  using Cell = std::pair<std::mutex, std::optional<Session>>;
  Invitation(std::string link, std::shared_ptr<Cell> result, TaskHandle task)
      : link_(std::move(link)), result_(std::move(result)), task_(std::move(task)) {}
  const std::string& link() const { return link_; }
  // A copy of the delivered session, if one came; the cell keeps it.
  std::optional<Session> accepted() const;

 private:
  std::string link_;
  std::shared_ptr<Cell> result_;
  TaskHandle task_;
};

// The link's name: the first 40 characters, ASCII letters and digits kept, anything else "-".
std::string link_name(std::string_view computer_name);
// "quillmere://signin?id={}&key={}&name={}".
std::string sign_in_link(std::string_view id, std::string_view key_hex, std::string_view name);
// Draws the link's id and key and starts waiting on the link.
Result<Invitation> start_link(std::string_view computer_name, window::Handle window,
                              Timings timings = {});

}  // namespace qm::account
