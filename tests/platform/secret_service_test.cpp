/*
 * Exercises the key store against a live Secret Service: storing, reading and replacing a key, a
 * locked collection, and a missing session bus. The tests keep three answers of a read apart: a
 * key, no key, and an error. Confusing the last two could make a caller treat a locked store as an
 * empty one. Tests that need the service skip themselves when none answers; the locked case makes
 * its own collection, so the login collection stays unlocked.
 */
#include "platform/keystore/secret_service.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qm::keystore {
namespace {

// These tests talk to the real Secret Service that scripts/with-services starts
// (gnome-keyring-daemon on a private session bus, its login collection unlocked).
#define SKIP_WITHOUT_SECRET_SERVICE()                                                 \
  do {                                                                                \
    auto answers = secret_service_answers();                                          \
    if (!answers || !*answers) {                                                      \
      GTEST_SKIP() << "no Secret Service answers on the session bus ("                \
                   << (answers ? "none there" : answers.error().text())               \
                   << "); run the tests through scripts/with-services, which starts " \
                      "gnome-keyring-daemon";                                         \
    }                                                                                 \
  } while (false)

// A service name no other test run uses, so runs side by side never see each other's items.
std::string unique_service(std::string_view what) {
  return "Quillmere test " + std::to_string(::getpid()) + " " + std::string(what);
}

// gnome-keyring's own calls for a collection of the test's own, made without a prompt.
class TestCollection {
 public:
  // Opens a session, then creates the collection with a master password, which needs the session's
  // path. If a step fails the constructor returns early and path_ stays empty; callers test path()
  // and find the reason in error().
  TestCollection() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // With the "plain" algorithm secrets cross the bus unencrypted, so no key exchange is needed
    // before the password is sent.
    GVariant* session =
        call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
             g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (session == nullptr) return;
    const char* session_path = nullptr;
    GVariant* output = nullptr;
    g_variant_get(session, "(v&o)", &output, &session_path);
    // "&o" lends a pointer into the reply, so the path must be copied before the reply is
    // released. The variant in output is a reference of its own and is released separately.
    std::string session_copy = session_path;
    g_variant_unref(output);
    g_variant_unref(session);

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Quillmere test"));
    static const guchar kPassword[] = {'p', 'w'};
    // A secret as the service expects it: session path, cipher parameters, value and content type.
    // The parameters are empty because the session is plain. The "@" entries take over the freshly
    // made arrays, so they need no release here.
    GVariant* master = g_variant_new(
        "(o@ay@ays)", session_copy.c_str(),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword, 1),
        "text/plain");
    GVariant* created = call(
        "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
        "CreateWithMasterPassword", g_variant_new("(a{sv}@(oayays))", &properties, master));
    if (created == nullptr) return;
    const char* path = nullptr;
    g_variant_get(created, "(&o)", &path);
    // Borrowed from the reply like the session path above, and copied before the release below.
    path_ = path;
    g_variant_unref(created);
  }
  // A copy would delete the collection and release the connection a second time.
  TestCollection(const TestCollection&) = delete;
  TestCollection& operator=(const TestCollection&) = delete;
  // Removes the collection from the user's key store, if one was made. The connection goes last,
  // since the deletion is sent over it.
  ~TestCollection() {
    if (!path_.empty()) {
      if (GVariant* gone =
              call(path_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr)) {
        g_variant_unref(gone);
      }
    }
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  const std::string& path() const { return path_; }
  std::string error() const { return error_; }

  // True means that the service answered the call. The reply isn't looked into, so the test learns
  // from a later read whether the items are closed off.
  bool lock() {
    const char* paths[] = {path_.c_str()};
    GVariant* locked = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                            g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
    if (locked == nullptr) return false;
    g_variant_unref(locked);
    return true;
  }

 private:
  // Calls the service and waits up to 20 seconds. The caller owns the reply and must release it;
  // null means failure, with the reason left in error_. Arguments fresh from g_variant_new are
  // taken over by the bus call, and null stands for a method without arguments.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
    if (bus_ == nullptr) {
      error_ = "no session bus";
      return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface, method, args,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (reply == nullptr) {
      error_ = error->message;
      g_error_free(error);
    }
    return reply;
  }

  GDBusConnection* bus_ = nullptr;
  std::string path_;
  std::string error_;
};

TEST(SecretServiceTest, StoresReadsAndReplacesTheKey) {
  SKIP_WITHOUT_SECRET_SERVICE();
  SecretService keys;
  std::string service = unique_service("round trip");

  // A key that was never stored is a success holding nothing, not an error.
  auto none = keys.read(service, "Saved computers");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());

  Bytes key(32);
  // Multiplying by 37 gives 32 different bytes, so a shifted or reordered key wouldn't compare
  // equal.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37);
  ASSERT_TRUE(keys.store(service, "Saved computers", key));
  auto read = keys.read(service, "Saved computers");
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, key);

  // One byte shorter than the first key and all zeros: the read must give back exactly 31 bytes,
  // with nothing of the old key left and no zeros trimmed.
  Bytes replacement(31, 0);
  ASSERT_TRUE(keys.store(service, "Saved computers", replacement));
  auto replaced = keys.read(service, "Saved computers");
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(**replaced, replacement);

  // Another account, or the same account under another service, is another item.
  EXPECT_FALSE(keys.read(service, "Other")->has_value());
  EXPECT_FALSE(keys.read(unique_service("unused"), "Saved computers")->has_value());
}

TEST(SecretServiceTest, LockedCollectionIsAnErrorNotNoKey) {
  SKIP_WITHOUT_SECRET_SERVICE();
  TestCollection collection;
  if (collection.path().empty()) {
    GTEST_SKIP() << "this Secret Service can't make a test collection without a prompt: "
                 << collection.error();
  }
  // A short limit: an unlock prompt has nobody to answer it here.
  SecretService keys(std::chrono::seconds(15), collection.path());
  std::string service = unique_service("locked");
  // Store and read once while unlocked, so that the later failure can come only from the lock and
  // not from a missing item.
  ASSERT_TRUE(keys.store(service, "Saved computers", Bytes(32, 7)));
  ASSERT_TRUE(keys.read(service, "Saved computers")->has_value());

  ASSERT_TRUE(collection.lock()) << collection.error();
  auto read = keys.read(service, "Saved computers");
  ASSERT_FALSE(read) << "a locked item read as " << (read->has_value() ? "a key" : "no key");
  // Refused here: nobody can answer the unlock prompt (or it never comes up without a display).
  std::string text = read.error().text();
  // Either ending is right: the unlock was turned down, or the time limit passed without an
  // answer.
  EXPECT_TRUE(text == "the key store is locked and wasn't unlocked" ||
              text.find("no answer within") != std::string::npos)
      << text;
}

// A bus that can't be reached counts as "no service" rather than as an error, yet a read then has
// to fail. The first child exits with 1 if the service check is wrong, 2 if the read succeeds and
// 0 if both behave.
TEST(SecretServiceTest, NoSessionBusMeansNoServiceAndReadsFail) {
  // In this style the child runs the test program afresh instead of going on from a fork of this
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so that no session bus connection is cached from before.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-test-bus", 1);
        auto answers = secret_service_answers();
        if (!answers || *answers) std::_Exit(1);
        SecretService keys(std::chrono::seconds(10));
        auto read = keys.read("Quillmere", "Saved computers");
        std::_Exit(read ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");

  // Both variables have to go, because the bus can also be found through its socket in the runtime
  // directory.
  EXPECT_EXIT(
      {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("XDG_RUNTIME_DIR");
        auto answers = secret_service_answers();
        std::_Exit(answers && !*answers ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::keystore
