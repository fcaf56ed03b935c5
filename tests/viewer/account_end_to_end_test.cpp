#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/agent.hpp"
#include "agent/session/sessions.hpp"
#include "client/connection/pair.hpp"
#include "protocol/json/writer.hpp"
#include "tests/viewer/app_fixture.hpp"
#include "tools/account_double/account_double.hpp"
#include "tools/eventually.hpp"
#include "tools/line_process.hpp"
#include "tools/private_services.hpp"
#include "viewer/desk_sync.hpp"

namespace qm::viewer {
namespace {

using qm::testing::AccountDouble;
using qm::testing::LineProcess;
using qm::testing::ScopedEnv;
using std::chrono::milliseconds;
using testing::AppFixture;

account::Timings quick() {
  account::Timings t;
  t.backoff_unit = milliseconds(50);
  t.link_retry = milliseconds(200);
  return t;
}

// One signed-in viewer: its folder, its state and its frames.
struct Desk {
  explicit Desk(bool real_connections = false) {
    services = f.services();
    if (real_connections) services.connect = nullptr;  // the program's own connections
    auto made = ViewerApp::create({}, window::Handle(), services);
    EXPECT_TRUE(made) << made.error().text();
    app = std::move(*made);
    app->accounts.timings = quick();
  }
  void frame() { app->tick(f.screens, FrameFacts{}); }
  const SavedMachine* saved(const std::string& id) const {
    for (const Machine& m : app->machines) {
      if (m.saved.machine_id == id) return &m.saved;
    }
    return nullptr;
  }
  Machine* machine(const std::string& id) {
    for (Machine& m : app->machines) {
      if (m.saved.machine_id == id) return &m;
    }
    return nullptr;
  }
  bool synced() const {
    return app->accounts.account && app->accounts.account->status_and_loaded() ==
                                        std::pair{account::SyncStatus::Synced, true};
  }
  AppFixture f;
  AppServices services;
  std::unique_ptr<ViewerApp> app;
};

// Frames on every desk until `done` holds.
bool until(std::initializer_list<Desk*> desks, const std::function<bool()>& done,
           milliseconds limit = milliseconds(20'000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (Desk* d : desks) d->frame();
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

struct EndToEnd : ::testing::Test {
  AccountDouble service;
  ScopedEnv relay{"QUILLMERE_RELAY", service.address()};
  std::string phone_token = service.new_account();
  LineProcess phone{qm::testing::phone_double({"device", service.address()})};

  void SetUp() override {
    ASSERT_TRUE(phone.send(phone_token) && phone.send("-"));
    ASSERT_EQ(phone.line(), "ready");
  }

  // The account page shows the link; the phone signs the computer in from it.
  void sign_in(Desk& desk) {
    desk.app->tab = Tab::Account;
    auto link = begin_sign_in(desk.app->accounts, desk.app->context);
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(begin_sign_in(desk.app->accounts, desk.app->context).value_or(""), *link);
    ASSERT_EQ(phone.ask("signin " + *link), "ok");
    ASSERT_TRUE(until({&desk}, [&] { return desk.synced(); }));
    EXPECT_FALSE(desk.app->accounts.invitation);
    EXPECT_TRUE(std::filesystem::exists(desk.f.folder() / ACCOUNT_FILE));
    desk.app->tab = Tab::Desk;
  }
};

SavedMachine computer(std::string id, std::string name, SocketAddress addr) {
  SavedMachine m = AppFixture::machine(std::move(name));
  m.machine_id = std::move(id);
  m.addr = addr;
  return m;
}

using AccountEndToEnd = EndToEnd;

TEST_F(AccountEndToEnd, ComputersFollowThePerson) {
  Desk a;
  Desk b;
  sign_in(a);
  sign_in(b);
  ASSERT_TRUE(until({&a, &b}, [&] { return account_status(b.app->accounts).second.size() == 3; }));
  EXPECT_EQ(phone.ask("devices").value_or("").find("Unknown"), std::string::npos);

  // Paired on A: on B, with the address A found.
  const SocketAddress lan = SocketAddress::v4({192, 168, 1, 5}, 47800);
  a.app->add_machine(computer("x", "Studio", lan));
  ASSERT_TRUE(until({&a, &b}, [&] { return b.saved("x") != nullptr; }));
  EXPECT_EQ(b.saved("x")->addr, lan);
  EXPECT_EQ(b.saved("x")->credential, a.saved("x")->credential);
  EXPECT_NE(b.f.read_machines().find("Studio"), std::string::npos);

  // B finds it at another address; a rename on A follows, and B keeps its own address.
  const SocketAddress own = SocketAddress::v4({10, 1, 1, 1}, 47800);
  b.machine("x")->saved.addr = own;
  a.machine("x")->saved.name = "Studio 2";
  ASSERT_TRUE(until({&a, &b}, [&] { return b.saved("x")->name == "Studio 2"; }));
  EXPECT_EQ(b.saved("x")->addr, own);

  // Removed on A, as the computers page removes it: gone from B.
  a.app->accounts.account->remove("x");
  a.app->accounts.synced_entries.erase("x");
  a.app->remove_machine(0);
  ASSERT_TRUE(until({&a, &b}, [&] { return b.saved("x") == nullptr; }));

  // Paired again on B: it stays there and comes back to A.
  b.app->add_machine(computer("x", "Studio", own));
  ASSERT_TRUE(until({&a, &b}, [&] { return a.saved("x") != nullptr; }));
  for (int i = 0; i < 50; ++i) {
    a.frame();
    b.frame();
  }
  EXPECT_NE(b.saved("x"), nullptr);

  // The phone and A change one computer in the same millisecond: settled within a few puts.
  const std::uint64_t stamp = 4'000'000'000'000;
  {
    account::Shared& shared = a.app->accounts.account->shared();
    std::lock_guard lock(shared.mutex);
    shared.state.clock = [stamp] { return stamp; };
  }
  const SavedMachine mine = computer("y", "Mine", lan);
  a.app->add_machine(mine);
  auto theirs = *entry_from_machine(computer("y", "Theirs", lan));
  std::string json;
  {
    json::Writer writer(json);
    account::write_json(writer, theirs);
  }
  ASSERT_EQ(phone.ask("put y " + std::to_string(stamp) + " " + json), "ok");
  const auto version = [&] { return service.vault(phone_token).first; };
  ASSERT_TRUE(until({&a, &b}, [&] {
    return a.saved("y") && b.saved("y") && a.saved("y")->name == b.saved("y")->name;
  }));
  const std::uint64_t settled = version();
  for (int i = 0; i < 100; ++i) {
    a.frame();
    b.frame();
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(version(), settled);
  EXPECT_LT(settled, 20u);
  const std::string phone_list = phone.ask("list").value_or("");
  EXPECT_NE(phone_list.find("\"name\":\"" + a.saved("y")->name + "\""), std::string::npos);

  // Sign-out through the service: the file goes, the computers stay.
  const std::size_t kept = a.app->machines.size();
  a.app->accounts.account->sign_out();
  ASSERT_TRUE(until({&a}, [&] { return !a.app->accounts.account; }));
  EXPECT_FALSE(std::filesystem::exists(a.f.folder() / ACCOUNT_FILE));
  EXPECT_EQ(a.app->machines.size(), kept);
  EXPECT_EQ(service.violations(), 0u);
}

TEST_F(AccountEndToEnd, ASyncedAddressIsDialled) {
  // A computer that shares, paired on A over the local network.
  qm::testing::ScratchFolder scratch;
  agent::Options options;
  options.folder = scratch / "agent";
  options.name = "Cellar";
  options.os = "linux";
  options.ip = "127.0.0.1";
  options.port = 0;
  options.advertise = false;
  options.demo = true;
  auto shared = agent::Agent::start(options, session::sharing_services(true).services);
  ASSERT_TRUE(shared) << shared.error().text();
  const SocketAddress at = SocketAddress::v4({127, 0, 0, 1}, (*shared)->port());
  auto paired = connection::pair(connection::PairTarget{connection::PairTarget::Address{at}},
                                 (*shared)->code(), "A", [](const std::string&) {});
  ASSERT_TRUE(paired) << paired.error().text();

  Desk a(true);
  Desk b(true);
  sign_in(a);
  sign_in(b);
  SavedMachine cellar;
  cellar.name = paired->hello.machine_name;
  cellar.os = paired->hello.os;
  cellar.addr = at;
  cellar.credential = paired->credential;
  a.app->add_machine(cellar);
  // A learns the computer's id from its agent, publishes it, and B connects to it.
  const auto connected = [](Desk& d) {
    if (d.app->machines.empty()) return false;
    auto& guarded = d.app->machines[0].link->guarded();
    std::lock_guard lock(guarded.mutex);
    return guarded.shared.status == connection::Status::Connected;
  };
  ASSERT_TRUE(until(
      {&a, &b}, [&] { return connected(b); }, milliseconds(30'000)));
  EXPECT_EQ(b.app->machines[0].saved.addr, at);
  EXPECT_EQ(b.app->machines[0].saved.machine_id, (*shared)->machine_id());
  (*shared)->stop();
  EXPECT_EQ(service.violations(), 0u);
}

TEST_F(AccountEndToEnd, SignInLifecycle) {
  Desk d;
  // Leaving the page drops the pending sign-in; coming back makes a new link.
  d.app->tab = Tab::Account;
  auto first = begin_sign_in(d.app->accounts, d.app->context);
  ASSERT_TRUE(first);
  d.app->tab = Tab::Share;
  d.frame();
  EXPECT_FALSE(d.app->accounts.invitation);
  d.app->tab = Tab::Account;
  auto second = begin_sign_in(d.app->accounts, d.app->context);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  // The old link's box is never read: the phone signs in through the new one.
  ASSERT_EQ(phone.ask("signin " + *second), "ok");
  ASSERT_TRUE(until({&d}, [&] { return d.synced(); }));
  // A saved sign-in resumes at the next start.
  auto next = d.f.make();
  ASSERT_TRUE(next) << next.error().text();
  ASSERT_TRUE((*next)->accounts.account);
  EXPECT_EQ((*next)->accounts.account->session(), d.app->accounts.account->session());
  ASSERT_TRUE(qm::testing::eventually([&] {
    return (*next)->accounts.account->status_and_loaded().first == account::SyncStatus::Synced;
  }));
}

}  // namespace
}  // namespace qm::viewer
