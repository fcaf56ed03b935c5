/*
 * Keeps a local map of computers in step with the service's copy, with one mutex guarding the
 * shared state. Local edits go through publish, which stamps the item and, once a list is loaded,
 * queues the whole sealed map. In the other direction, receive merges an incoming map item by item
 * and returns a put when the result differs from what came in. Edits made before the first merge
 * wait in the map and leave with that merge's reply. The queue has its own mutex, which publish
 * takes while holding the state mutex, so code that needs both must lock in that order.
 */
#include "client/account/account.hpp"

#include <algorithm>
#include <chrono>

#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/message_fields.hpp"

namespace qm::account {
namespace {

constexpr int kDepth = 64;

// The text serves as a comparison key in incoming_wins: fields are written in a fixed order, so
// equal entries give equal text on every device.
std::string entry_json(const Entry& entry) {
  std::string out;
  json::Writer writer(out);
  write_json(writer, entry);
  return out;
}

// The put of the whole map, or nothing when it can't be sealed (the next merge sends it).
void send_vault(Shared& shared, const Session& session) {
  // The version is the last one received; nothing here counts it up.
  auto put = seal_vault(cipher(session.key), shared.state.items, shared.state.version);
  if (put) shared.outgoing->put(std::move(*put));
}

// Writes the parsed list back to compact text so that each device goes through the same record
// reader as other JSON input.
Result<std::vector<Device>> read_devices(const Value& list) {
  std::vector<Device> devices;
  QM_TRY(fields::read_whole(list.compact(), kDepth, [&](json::Reader& r) {
    return fields::read_list(r, devices, [&](Device& device) -> Result<void> {
      QM_TRY_ASSIGN(device, read_device(r));
      return {};
    });
  }));
  return devices;
}

}  // namespace

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count cast to unsigned would become a huge stamp and win every merge.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void Outgoing::put(Value message) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    messages_.push_back(std::move(message));
    // Copied under the lock and called after its release, so the callback may call take() or
    // take_all() without locking mutex_ twice. When the put comes from publish, the state mutex is
    // still held, so the callback must not lock that one.
    wake = wake_;
  }
  if (wake) wake();
}

std::deque<Value> Outgoing::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(messages_, {});
}

std::optional<Value> Outgoing::take() {
  std::lock_guard lock(mutex_);
  if (messages_.empty()) return std::nullopt;
  Value front = std::move(messages_.front());
  messages_.pop_front();
  return front;
}

void Outgoing::on_put(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

// Closing is final: nothing sets closed_ back, and later puts return before touching the queue.
void Outgoing::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  messages_.clear();
  wake_ = nullptr;
}

bool incoming_wins(const Item& local, const Item& incoming) {
  if (incoming.at != local.at) return incoming.at > local.at;
  if (incoming.entry == local.entry) return false;
  if (!incoming.entry) return true;
  if (!local.entry) return false;
  // With equal stamps and entries that differ only in name, "desk" and "lamp", the texts first
  // differ at the name; "lamp" sorts later, so it replaces "desk" on one device and stays on the
  // other.
  return entry_json(*incoming.entry) > entry_json(*local.entry);
}

Result<std::vector<Value>> receive(const Session& session, Shared& shared, const Value& message) {
  std::lock_guard lock(shared.mutex);
  AccountState& state = shared.state;
  std::vector<Value> replies;
  if (state.dropped) return replies;

  if (const Value* vault = message.find("vault")) {
    const Value* version = vault->find("version");
    if (!version || !version->number() || !version->number()->whole) return fail("no version");
    // Stored before the box is opened, so a put sealed below carries the version just received.
    state.version = *version->number()->whole;
    Items incoming;
    bool opened = true;
    // A missing, non-string or empty box counts as an empty map that opened, so whatever this
    // device holds is sent in the reply.
    if (const Value* box = vault->find("box"); box && box->string() && !box->string()->empty()) {
      auto items = open_vault(cipher(session.key), *box->string());
      if (items) {
        incoming = std::move(*items);
      } else {
        opened = false;
      }
    }
    if (!opened) {
      // The local items stay, but publish queues no put until a later vault message has been
      // merged.
      state.loaded = false;
      state.status = SyncStatus::StartedOver;
    } else {
      for (const auto& [id, item] : incoming) {
        auto local = state.items.find(id);
        if (local == state.items.end()) {
          state.items.emplace(id, item);
        } else if (incoming_wins(local->second, item)) {
          local->second = item;
        }
      }
      state.loaded = true;
      state.status = SyncStatus::Synced;
      // With a local stamp of 7 against an incoming 5, the local item stays, the maps differ and a
      // put goes out. With a local 3, the incoming item is taken, the maps match and no reply is
      // needed, which ends the exchange.
      if (state.items != incoming) {
        QM_TRY_ASSIGN(Value put, seal_vault(cipher(session.key), state.items, state.version));
        replies.push_back(std::move(put));
      }
    }
  }

  if (const Value* list = message.find("devices")) {
    const Value* you = message.find("you");
    const std::string own = you && you->string() ? *you->string() : std::string();
    // Read into a local vector first, so a list that fails to read leaves the previous devices in
    // place.
    QM_TRY_ASSIGN(std::vector<Device> devices, read_devices(*list));
    const Cipher key = cipher(session.key);
    for (Device& device : devices) device = open_device_name(key, own, std::move(device));
    state.devices = std::move(devices);
  }
  return replies;
}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    // The default move would only let go of control_ without aborting the task it stands for. The
    // self-check keeps a self-assignment from aborting its own task.
    abort();
    control_ = std::move(other.control_);
  }
  return *this;
}

Account::Account(Session session, std::shared_ptr<Shared> shared, TaskHandle task)
    : session_(std::move(session)), shared_(std::move(shared)), task_(std::move(task)) {}

Account& Account::operator=(Account&& other) noexcept {
  if (this != &other) {
    drop();
    session_ = std::move(other.session_);
    shared_ = std::move(other.shared_);
    task_ = std::move(other.task_);
  }
  return *this;
}

Account::~Account() {
  drop();
}

void Account::drop() {
  // A moved-from or already dropped account has no shared state, so dropping it again does
  // nothing.
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    // Set under the lock before the abort, so a receive still waiting for the mutex sees it and
    // returns without writing.
    shared_->state.dropped = true;
  }
  shared_->outgoing->close();
  task_.abort();
  shared_.reset();
}

void Account::publish(const std::string& machine_id, std::optional<Entry> entry) {
  std::lock_guard lock(shared_->mutex);
  AccountState& state = shared_->state;
  const auto stored = state.items.find(machine_id);
  if (stored != state.items.end()) {
    // An unchanged entry, or a repeated removal, gets no new stamp and causes no put.
    if (stored->second.entry == entry) return;
  } else if (!entry && state.loaded) {
    // Once loaded, an unknown id has nothing to remove. Before that, the removal is recorded,
    // because the map still to come may hold that computer.
    return;
  }
  std::uint64_t at = state.clock();
  if (stored != state.items.end()) {
    // A change must beat the stored stamp even when the clock lags: stored 100 with clock 90 gives
    // 101, with clock 150 gives 150. The maximum stays as it is, since adding 1 would wrap to 0.
    at = std::max(at, stored->second.at == UINT64_MAX ? UINT64_MAX : stored->second.at + 1);
  }
  state.items[machine_id] = Item{at, std::move(entry)};
  if (state.loaded) send_vault(*shared_, session_);
}

void Account::put(Entry entry) {
  // Copied first because publish takes the id by reference while the entry is moved away.
  std::string id = entry.machine_id;
  publish(id, std::move(entry));
}

void Account::remove(const std::string& machine_id) {
  publish(machine_id, std::nullopt);
}

std::vector<Entry> Account::entries() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<Entry> out;
  for (const auto& [id, item] : shared_->state.items) {
    if (item.entry) out.push_back(*item.entry);
  }
  return out;
}

std::vector<std::string> Account::removed() const {
  std::vector<std::string> out;
  // removals() takes the state lock itself, so this method must not hold it; the returned vector
  // is a temporary whose strings can be moved out.
  for (auto& [id, at] : removals()) out.push_back(std::move(id));
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> Account::removals() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& [id, item] : shared_->state.items) {
    if (!item.entry) out.emplace_back(id, item.at);
  }
  return out;
}

void Account::remove_device(const std::string& device_id) {
  // Only queues the request; the local device list changes when a "devices" message arrives.
  shared_->outgoing->put(Value::with("remove", Value(device_id)));
}

void Account::sign_out() {
  shared_->outgoing->put(Value::with("signOut", Value(true)));
}

std::pair<SyncStatus, std::vector<Device>> Account::status_and_devices() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->state.status, shared_->state.devices};
}

std::pair<SyncStatus, bool> Account::status_and_loaded() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->state.status, shared_->state.loaded};
}

std::optional<Session> Invitation::accepted() const {
  // The cell's first member is the mutex that guards the session in its second.
  std::lock_guard lock(result_->first);
  return result_->second;
}

}  // namespace qm::account
