#include <gtest/gtest.h>

#include "platform/keystore/system.hpp"
#include "tools/fake_keystore.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::keystore {
namespace {

using testing::FakeKeyStore;
using testing::read_bytes;
using testing::ScratchFolder;
using testing::write_bytes;

// Two fake stores standing in for the Secret Service and the key file, and a probe whose
// answer the test sets; each store made is marked so the test can tell which one it got.
struct Choice {
  Result<bool> answers = true;
  int probes = 0;
  Backends backends() {
    return {
        .secret_service_answers =
            [this] {
              ++probes;
              return answers;
            },
        .secret_service = [] { return marked("secret service"); },
        .key_file = [] { return marked("key file"); },
    };
  }
  static std::unique_ptr<KeyStore> marked(std::string name) {
    auto store = std::make_unique<FakeKeyStore>();
    store->items[{"which", ""}] = Bytes(name.begin(), name.end());
    return store;
  }
};

std::string which(KeyStore& store) {
  auto read = store.read("which", "");
  return read && *read ? std::string(as_text(**read)) : "?";
}

TEST(KeyStoreChoiceTest, FirstRunChoosesAndRecords) {
  struct Case {
    bool answers;
    std::string store;
    std::string record;
  };
  for (const Case& c :
       {Case{true, "secret service", "secret-service\n"}, Case{false, "key file", "key-file\n"}}) {
    SCOPED_TRACE(c.store);
    ScratchFolder folder;
    auto record = folder / "Quillmere" / ".keystore";
    Choice choice;
    choice.answers = c.answers;
    auto opened = open_recorded(record, choice.backends());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(which(**opened), c.store);
    EXPECT_EQ(as_text(read_bytes(record)), c.record);

    // Later runs follow the record whatever the probe would say now.
    choice.answers = !c.answers;
    auto again = open_recorded(record, choice.backends());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(which(**again), c.store);
    EXPECT_EQ(choice.probes, 1);
  }
}

TEST(KeyStoreChoiceTest, UndecidableOrUnknownIsAnError) {
  ScratchFolder folder;
  auto record = folder / ".keystore";
  Choice choice;
  choice.answers = fail("the session bus didn't answer");
  auto opened = open_recorded(record, choice.backends());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "the session bus didn't answer");
  EXPECT_FALSE(std::filesystem::exists(record));

  write_bytes(record, as_bytes("keychain\n"));
  auto unknown = open_recorded(record, choice.backends());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), record.string() + " names no key store this program knows");
}

}  // namespace
}  // namespace qm::keystore
