#include <gtest/gtest.h>

#include <fstream>

#include "agent/saved.hpp"
#include "tests/viewer/app_fixture.hpp"
#include "tools/private_services.hpp"
#include "viewer/desk_sync.hpp"

namespace qm::viewer {
namespace {

using account::Entry;
using account::Item;
using testing::AppFixture;

account::Key list_key() {
  account::Key key{};
  key[5] = 9;
  return key;
}

// A viewer signed in to an account whose list is loaded; the account has no task, so the
// test plays the service by writing the account's map itself.
struct Synced {
  AppFixture f;
  std::unique_ptr<ViewerApp> app;
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1'000'000);

  explicit Synced(std::vector<SavedMachine> saved = {}) {
    Saved file;
    file.machines = std::move(saved);
    EXPECT_TRUE(save_machines(f.folder(), file));
    auto made = f.make();
    EXPECT_TRUE(made) << made.error().text();
    app = std::move(*made);
    auto shared = std::make_shared<account::Shared>();
    shared->state.loaded = true;
    shared->state.status = account::SyncStatus::Synced;
    shared->state.clock = [clock = now] { return *clock; };
    app->accounts.account.emplace(account::Session{"t", list_key()}, shared, account::TaskHandle());
  }
  account::AccountState& state() { return app->accounts.account->shared().state; }
  // The service's list arrives with these items.
  void arrive(const std::string& id, Item item) {
    std::lock_guard lock(app->accounts.account->shared().mutex);
    state().items[id] = std::move(item);
  }
  // The puts the merge made since the last look.
  std::size_t puts() { return app->accounts.account->shared().outgoing->take_all().size(); }
  void merge() { app->merge_synced(); }
  const SavedMachine* saved(const std::string& id) {
    for (const Machine& m : app->machines) {
      if (m.saved.machine_id == id) return &m.saved;
    }
    return nullptr;
  }
};

SavedMachine machine(std::string id, std::string name) {
  SavedMachine m = AppFixture::machine(std::move(name));
  m.machine_id = std::move(id);
  m.addr = SocketAddress::v4({192, 168, 1, 5}, 47800);
  return m;
}

Entry entry_of(const SavedMachine& m) {
  return *entry_from_machine(m);
}

TEST(AccountDeskSync, EntryHelpers) {
  SavedMachine m = machine("a", "A");
  m.wake = {"aa:bb:cc:dd:ee:ff"};
  m.relay_id = "r";
  Entry e = entry_of(m);
  EXPECT_EQ(e.address, m.addr);
  Entry moved = e;
  moved.address = SocketAddress::v4({10, 0, 0, 7}, 1);
  EXPECT_TRUE(same_machine(e, moved));
  for (auto change : std::vector<std::function<void(Entry&)>>{
           [](Entry& x) { x.name = "B"; }, [](Entry& x) { x.os = "macos"; },
           [](Entry& x) { x.relay_id.reset(); }, [](Entry& x) { x.wake.clear(); },
           [](Entry& x) { x.credential.key[31] ^= 1; }, [](Entry& x) { x.credential.id += "x"; },
           [](Entry& x) { x.machine_id = "b"; }}) {
    Entry other = e;
    change(other);
    EXPECT_FALSE(same_machine(e, other));
  }
  for (const char* none : {"0.0.0.0:0", "0.0.0.0:47800", "[::]:47800"}) {
    m.addr = *SocketAddress::parse(none);
    EXPECT_FALSE(entry_of(m).address) << none;
  }
  m.machine_id.reset();
  EXPECT_FALSE(entry_from_machine(m));
}

TEST(AccountDeskSync, IncomingEntries) {
  SavedMachine here = machine("a", "Studio");
  here.color = 4;
  SavedMachine gap = machine("g", "Gap");
  gap.addr = SocketAddress::v4({0, 0, 0, 0}, 47800);
  Synced s({here, gap, AppFixture::machine("No id")});
  s.merge();
  // After sign-in every local computer with an id is published once.
  EXPECT_EQ(s.puts(), 2u);
  EXPECT_TRUE(s.state().items.contains("a"));
  EXPECT_FALSE(s.state().items.contains(""));
  s.merge();
  EXPECT_EQ(s.puts(), 0u);
  const std::size_t links = s.f.links.size();

  // Only the address differs: nothing here, nothing back.
  Entry moved = entry_of(here);
  moved.address = SocketAddress::v4({10, 9, 9, 9}, 1);
  s.arrive("a", Item{2'000'000, moved});
  s.merge();
  EXPECT_EQ(s.saved("a")->addr, here.addr);
  EXPECT_EQ(s.puts(), 0u);

  // Another name and address: the name is taken, the own address and colour stay, the
  // connection stays.
  Entry renamed = entry_of(here);
  renamed.name = "Studio 2";
  renamed.address = SocketAddress::v4({10, 0, 0, 7}, 47800);
  s.arrive("a", Item{2'000'001, renamed});
  s.merge();
  EXPECT_EQ(s.saved("a")->name, "Studio 2");
  EXPECT_EQ(s.saved("a")->addr, here.addr);
  EXPECT_EQ(s.saved("a")->color, 4u);
  EXPECT_EQ(s.f.links.size(), links);
  EXPECT_EQ(s.puts(), 0u);
  EXPECT_NE(s.f.read_machines().find("Studio 2"), std::string::npos);

  // A computer with no address of its own takes the entry's, and its connection dials it.
  Entry found = entry_of(gap);
  found.address = SocketAddress::v4({10, 0, 0, 8}, 47800);
  found.relay_id = "relay-g";
  s.arrive("g", Item{2'000'002, found});
  s.merge();
  EXPECT_EQ(s.saved("g")->addr, *found.address);
  {
    auto& guarded = s.f.links[1]->guarded();
    std::lock_guard lock(guarded.mutex);
    EXPECT_EQ(guarded.shared.addr, *found.address);
    EXPECT_EQ(guarded.shared.relay_id, "relay-g");
  }

  // Another key: the record and its connection are replaced.
  Entry rekeyed = renamed;
  rekeyed.credential.key[3] = 42;
  s.arrive("a", Item{2'000'003, rekeyed});
  s.merge();
  EXPECT_EQ(s.f.links.size(), links + 1);
  EXPECT_EQ(s.saved("a")->credential, rekeyed.credential);
  EXPECT_EQ(s.saved("a")->color, 4u);

  // A new computer is appended without a colour of its own and with the entry's address.
  Entry fresh = entry_of(machine("n", "New"));
  fresh.address.reset();
  s.arrive("n", Item{2'000'004, fresh});
  s.merge();
  ASSERT_NE(s.saved("n"), nullptr);
  EXPECT_EQ(s.app->machines.back().saved.machine_id, "n");
  EXPECT_EQ(s.saved("n")->addr, SocketAddress());
  EXPECT_EQ(s.puts(), 0u);
}

TEST(AccountDeskSync, OwnComputerAndConflicts) {
  agent::Saved sharing;
  sharing.machine_id = "me";
  Synced s({machine("a", "A")});
  ASSERT_TRUE(agent::save_saved(s.f.folder(), sharing));
  s.arrive("me", Item{5, entry_of(machine("me", "This one"))});
  s.merge();
  EXPECT_EQ(s.saved("me"), nullptr);
  EXPECT_EQ(s.puts(), 1u);  // "a", published once

  // Changed here and, before the merge, on another device: the incoming entry wins.
  Entry there = entry_of(machine("a", "From there"));
  s.arrive("a", Item{9'000'000, there});
  s.app->machines[0].saved.name = "From here";
  s.merge();
  EXPECT_EQ(s.saved("a")->name, "From there");
  EXPECT_EQ(s.puts(), 0u);
}

TEST(AccountDeskSync, RemovalsActOnce) {
  Synced s({machine("a", "A"), machine("b", "B")});
  s.merge();
  s.puts();
  // Removed on another device: gone here in the frame after, and the list saved.
  s.arrive("a", Item{3'000'000, std::nullopt});
  s.merge();
  EXPECT_EQ(s.saved("a"), nullptr);
  EXPECT_EQ(s.f.read_machines().find("\"cred-A\""), std::string::npos);
  ASSERT_EQ(s.app->machines.size(), 1u);

  // Paired again here while the marker is still in the account's map: it stays, and goes
  // out with a later stamp.
  s.app->add_machine(machine("a", "A again"));
  s.merge();
  ASSERT_NE(s.saved("a"), nullptr);
  EXPECT_EQ(s.puts(), 1u);
  ASSERT_TRUE(s.state().items.at("a").entry);
  EXPECT_GT(s.state().items.at("a").at, 3'000'000u);
  s.merge();
  EXPECT_NE(s.saved("a"), nullptr);

  // A later removal acts again.
  s.arrive("a", Item{4'000'000, std::nullopt});
  s.merge();
  EXPECT_EQ(s.saved("a"), nullptr);
  EXPECT_NE(s.saved("b"), nullptr);
}

TEST(AccountDeskSync, SignOutAndForget) {
  Synced s({machine("a", "A")});
  s.merge();
  EXPECT_FALSE(s.app->accounts.synced_entries.empty());
  {
    std::lock_guard lock(s.app->accounts.account->shared().mutex);
    s.state().status = account::SyncStatus::SignedOut;
  }
  std::ofstream(s.f.folder() / ACCOUNT_FILE) << "{}";
  s.app->account_steps();
  EXPECT_FALSE(s.app->accounts.account);
  EXPECT_TRUE(s.app->accounts.synced_entries.empty());
  EXPECT_FALSE(std::filesystem::exists(s.f.folder() / ACCOUNT_FILE));
  EXPECT_EQ(s.app->machines.size(), 1u);
  auto [status, devices] = account_status(s.app->accounts);
  EXPECT_EQ(status, account::SyncStatus::SignedOut);
  EXPECT_TRUE(devices.empty());
}

TEST(AccountDeskSync, ADeliveredSignInThatCannotBeSavedStillSyncs) {
  qm::testing::ScopedEnv no_relay("QUILLMERE_RELAY", "");  // its task reaches nothing
  Synced s;
  s.app->accounts.account.reset();
  std::filesystem::create_directories(s.f.folder() / ACCOUNT_FILE / "in the way");
  auto cell = std::make_shared<account::Invitation::Cell>();
  cell->second = account::Session{"delivered", list_key()};
  s.app->accounts.invitation.emplace("quillmere://signin?id=x", cell, account::TaskHandle());
  s.app->tab = Tab::Account;
  s.app->account_steps();
  EXPECT_FALSE(s.app->accounts.invitation);
  ASSERT_TRUE(s.app->accounts.account);
  EXPECT_EQ(s.app->accounts.account->session().token, "delivered");
  EXPECT_TRUE(s.app->notice.value_or("").starts_with("Couldn't save your sign-in. "))
      << s.app->notice.value_or("");
  // A pending sign-in goes once a computer is focused.
  s.app->accounts.invitation.emplace("link", std::make_shared<account::Invitation::Cell>(),
                                     account::TaskHandle());
  s.app->focused = 0;
  s.app->account_steps();
  EXPECT_FALSE(s.app->accounts.invitation);
}

TEST(AccountDeskSync, DeviceNamesAreCleaned) {
  Synced s;
  {
    std::lock_guard lock(s.app->accounts.account->shared().mutex);
    s.state().devices = {{"d1", "Phone\xe2\x80\xae\nevil", false}, {"d2", "Studio", true}};
  }
  auto [status, devices] = account_status(s.app->accounts);
  EXPECT_EQ(status, account::SyncStatus::Synced);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "Phoneevil");
  EXPECT_TRUE(devices[1].you);
}

}  // namespace
}  // namespace qm::viewer
