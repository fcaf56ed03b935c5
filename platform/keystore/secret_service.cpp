/*
 * Reads and writes secrets through libsecret's blocking calls, and asks the session bus whether a
 * service is there to take them. Each operation sets one deadline that covers connecting and the
 * calls after it, so a slow connection leaves less time for the search or the store. Failures go
 * through one helper that frees the GLib error and tells a timeout from other causes. The probe
 * talks only to the bus and doesn't start the service.
 */
#include "platform/keystore/secret_service.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qm::keystore {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";

// Under SECRET_SCHEMA_NONE the schema name is matched along with the attributes, so changing the
// name or an attribute key would leave items already stored unfound. The null entry ends the
// attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.quillmere.Key",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct TableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ListDeleter {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct VariantDeleter {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};

// Cancels a GLib call that runs longer than allowed. libsecret's calls wait for prompts
// without any limit of their own.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), waiter_([this, timeout] {
          std::unique_lock lock(mutex_);
          // The predicate also covers a destructor that runs before this thread starts waiting,
          // whose notification alone would be lost. False means that the time ran out with
          // finished_ still unset.
          if (!done_.wait_for(lock, timeout, [this] { return finished_; })) {
            g_cancellable_cancel(cancellable_.get());
          }
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // Ends the waiter early, so a call that takes 50 ms doesn't hold its caller for the whole
  // timeout. The join must come before the members go, since the thread uses them.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    waiter_.join();
  }
  GCancellable* get() const { return cancellable_.get(); }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_.get()); }

 private:
  GPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  // Must stay the last member: members are initialised in order of declaration, and the thread
  // uses the others as soon as it starts.
  std::thread waiter_;
};

// Takes ownership of `raw`, which may be null, and frees it on return. A passed deadline wins over
// GLib's own text, which would only speak of a cancelled operation. Seconds are rounded down: 1500
// ms reads as "1 s".
Error glib_error(GError* raw, const Deadline& deadline, std::chrono::milliseconds timeout) {
  std::unique_ptr<GError, ErrorDeleter> error(raw);
  if (deadline.expired()) {
    return fail("no answer within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                " s");
  }
  return fail(raw != nullptr ? raw->message : "unknown failure");
}

// The leading :: picks libsecret's own type, since the plain name means the class of this
// namespace. Opening the session here settles how secrets are transferred before one is asked for.
Result<GPtr<::SecretService>> open_service(const Deadline& deadline,
                                           std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  ::SecretService* service = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, deadline.get(), &error);
  if (service == nullptr) {
    return glib_error(error, deadline, timeout).context("couldn't reach the Secret Service");
  }
  return GPtr<::SecretService>(service);
}

// The table is made without destroy functions, so freeing it leaves keys and values alone. Callers
// must pass named strings that stay in scope as long as the table; a temporary would leave it
// dangling.
std::unique_ptr<GHashTable, TableDeleter> attributes(const std::string& service,
                                                     const std::string& account) {
  // The table only points at the strings, which outlive every call that uses it.
  std::unique_ptr<GHashTable, TableDeleter> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  return table;
}

}  // namespace

SecretService::SecretService(std::chrono::milliseconds timeout, std::string collection)
    : timeout_(timeout), collection_(std::move(collection)) {}

Result<std::optional<Bytes>> SecretService::read(std::string_view service_name,
                                                 std::string_view account_name) {
  Deadline deadline(timeout_);
  QM_TRY_ASSIGN(GPtr<::SecretService> service, open_service(deadline, timeout_));
  std::string service_text(service_name), account_text(account_name);
  auto table = attributes(service_text, account_text);

  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL a single match would come back, and a locked one could hide a
  // readable one. The unlock flag is what may prompt the user.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              SECRET_SEARCH_LOAD_SECRETS);
  GList* found = secret_service_search_sync(service.get(), schema(), table.get(), flags,
                                            deadline.get(), &error);
  std::unique_ptr<GList, ListDeleter> items(found);
  if (error != nullptr) {
    return glib_error(error, deadline, timeout_).context("the Secret Service couldn't search");
  }

  // These matter only when no match can be read. With a locked item followed by a readable one,
  // the loop notes the first, returns the second and reports no error.
  bool locked = false;
  bool withheld = false;
  for (GList* entry = found; entry != nullptr; entry = entry->next) {
    auto* item = static_cast<SecretItem*>(entry->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    std::unique_ptr<SecretValue, ValueDeleter> value(secret_item_get_secret(item));
    if (!value) {
      withheld = true;
      continue;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    return std::optional<Bytes>(Bytes(bytes, bytes + length));
  }
  // An item that is there but can't be had must never read as no item at all.
  if (locked) return fail("the key store is locked and wasn't unlocked");
  if (withheld) return fail("the Secret Service didn't hand over the secret");
  // Reached only when the search succeeded and matched nothing, so the caller may take the item as
  // absent.
  return std::optional<Bytes>();
}

Result<void> SecretService::store(std::string_view service_name, std::string_view account_name,
                                  ByteView secret) {
  Deadline deadline(timeout_);
  QM_TRY_ASSIGN(GPtr<::SecretService> service, open_service(deadline, timeout_));
  std::string service_text(service_name), account_text(account_name);
  auto table = attributes(service_text, account_text);
  std::string label = service_text + ": " + account_text;

  // The length is passed explicitly, so a secret may contain zero bytes.
  std::unique_ptr<SecretValue, ValueDeleter> value(
      secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                       static_cast<gssize>(secret.size()), "application/octet-stream"));
  GError* error = nullptr;
  // Storing under the same attributes replaces the item that is there.
  if (!secret_service_store_sync(
          service.get(), schema(), table.get(),
          collection_.empty() ? SECRET_COLLECTION_DEFAULT : collection_.c_str(), label.c_str(),
          value.get(), deadline.get(), &error)) {
    return glib_error(error, deadline, timeout_).context("the Secret Service didn't store it");
  }
  return {};
}

Result<bool> secret_service_answers(std::chrono::milliseconds timeout) {
  // GLib would start a bus of its own (dbus-launch) when it finds none; that bus would answer
  // for nobody. Without an address and without the runtime folder's bus there is no bus.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime == nullptr || *runtime == '\0') return false;
    std::string socket = std::string(runtime) + "/bus";
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  }

  Deadline deadline(timeout);
  GError* error = nullptr;
  GDBusConnection* raw = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), &error);
  if (raw == nullptr) {
    g_error_free(error);
    return false;
  }
  GPtr<GDBusConnection> bus(raw);

  // The call takes over `arguments` when it is a floating variant, as g_variant_new returns, so it
  // must not be freed here. An answer whose type isn't `reply` comes back as an error, which lets
  // the code below unpack without checking.
  auto ask = [&](const char* method, GVariant* arguments,
                 const char* reply) -> Result<std::unique_ptr<GVariant, VariantDeleter>> {
    GError* call_error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        arguments, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()),
        deadline.get(), &call_error);
    if (answer == nullptr) {
      return glib_error(call_error, deadline, timeout).context("the session bus didn't answer");
    }
    return std::unique_ptr<GVariant, VariantDeleter>(answer);
  };

  QM_TRY_ASSIGN(auto owned, ask("NameHasOwner", g_variant_new("(s)", kBusName), "(b)"));
  gboolean has_owner = FALSE;
  g_variant_get(owned.get(), "(b)", &has_owner);
  if (has_owner) return true;

  QM_TRY_ASSIGN(auto names, ask("ListActivatableNames", nullptr, "(as)"));
  GVariantIter* iter = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  const gchar* name = nullptr;
  bool activatable = false;
  // With "&s" each name points into `names`, so nothing is freed per step and `names` must outlive
  // the loop. The iterator itself is allocated and needs its own free.
  while (g_variant_iter_loop(iter, "&s", &name)) {
    if (std::string_view(name) == kBusName) activatable = true;
  }
  g_variant_iter_free(iter);
  return activatable;
}

}  // namespace qm::keystore
