/*
 * Runs the account's background tasks against a service double in the same process, and checks
 * what both sides see. Tests start an account or a sign-in link, make the double refuse, close,
 * stall or send odd messages, and poll until the status or the double's counters change. Openings
 * count connection attempts, which shows whether a task reconnected or stayed quiet. Short timings
 * make the waits measurable, so several checks depend on the numbers in quick(). The end covers
 * the cleaning of link names and the double as a program of its own.
 */
#include <gtest/gtest.h>

#include <thread>

#include "client/account/account.hpp"
#include "tools/account_double/account_double.hpp"
#include "tools/eventually.hpp"
#include "tools/line_process.hpp"
#include "tools/private_services.hpp"

namespace qm::account {
namespace {

using qm::testing::AccountDouble;
using qm::testing::eventually;
using qm::testing::ScopedEnv;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Key list_key() {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(250 - i);
  return key;
}

// The longest wait between attempts is 4 units of 50 ms, so 200 ms. The sleeps and limits in the
// tests are worked out from these values and must change with them.
Timings quick() {
  Timings t;
  t.connect = milliseconds(2000);
  t.silence = milliseconds(300);
  t.backoff_unit = milliseconds(50);
  t.backoff_max = 4;
  t.link_retry = milliseconds(150);
  return t;
}

SyncStatus status_of(const Account& account) {
  return account.status_and_loaded().first;
}

// The order of the members matters: the service must exist before its address goes into the
// environment and before it can hand out a token. An account started in a test is gone before the
// service is, since the test's locals end first.
struct Fixture : ::testing::Test {
  AccountDouble service;
  ScopedEnv relay{"QUILLMERE_RELAY", service.address()};
  std::string token = service.new_account();

  Account start(Timings timings = quick()) {
    return start_account_sync(Session{token, list_key()}, "Studio", window::Handle(), timings);
  }
  // The task works in the background, so a status is waited for and not read once.
  bool synced(const Account& account) {
    return eventually([&] { return status_of(account) == SyncStatus::Synced; });
  }
  // Counts whole messages equal to the text, not messages that contain it.
  std::size_t count_heard(const std::string& text) {
    auto heard = service.heard(token);
    return static_cast<std::size_t>(std::count(heard.begin(), heard.end(), text));
  }
};

Entry entry(std::string id) {
  Entry e;
  e.machine_id = id;
  e.name = "Computer " + id;
  e.os = "linux";
  e.credential.id = "00112233445566778899aabbccddeeff";
  return e;
}

using AccountTasks = Fixture;

TEST_F(AccountTasks, HelloListAndPut) {
  Account account = start();
  ASSERT_TRUE(synced(account));
  const auto heard = service.heard(token);
  ASSERT_FALSE(heard.empty());
  auto hello = Value::parse(heard[0]);
  ASSERT_TRUE(hello && hello->find("name"));
  // The hello must be the first message, and its name is sealed with the list key, so the service
  // holds it only as a box.
  EXPECT_EQ(*open_name(cipher(list_key()), *hello->find("name")->string()), "Studio");
  ASSERT_TRUE(eventually([&] { return account.status_and_devices().second.size() == 1; }));
  EXPECT_EQ(account.status_and_devices().second[0].name, "Studio");
  EXPECT_TRUE(account.status_and_devices().second[0].you);

  account.put(entry("m1"));
  ASSERT_TRUE(eventually([&] { return service.vault(token).first == 1; }));
  auto items = open_vault(cipher(list_key()), service.vault(token).second);
  ASSERT_TRUE(items);
  // Only the entry is compared, because the item's stamp comes from the real clock.
  EXPECT_EQ(items->at("m1").entry, entry("m1"));
  // The next change goes out on the version the list came back with.
  account.put(entry("m2"));
  ASSERT_TRUE(eventually([&] { return service.vault(token).first == 2; }));
  EXPECT_EQ(service.violations(), 0u);
}

TEST_F(AccountTasks, KeepAlive) {
  Account account = start();
  ASSERT_TRUE(synced(account));
  // Answered pings keep the connection up.
  std::this_thread::sleep_for(milliseconds(1200));
  // 1200 ms is four silences of 300 ms, so asking for two pings leaves room for a slow machine. A
  // single opening shows that the connection was not replaced in between.
  EXPECT_GE(count_heard("ping"), 2u);
  EXPECT_EQ(service.openings(), 1u);
  EXPECT_EQ(status_of(account), SyncStatus::Synced);

  // A service that says nothing: "no answer" two silences after the last message.
  service.set_silent(true);
  const auto quiet = SteadyClock::now();
  ASSERT_TRUE(eventually([&] { return status_of(account) == SyncStatus::Retrying; }));
  const auto took = SteadyClock::now() - quiet;
  // The last message may have come almost one silence before the clock was read here, so only one
  // of the two silences is sure to be measured.
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LE(took, milliseconds(2000));
  EXPECT_EQ(service.violations(), 0u);
}

TEST_F(AccountTasks, RefusedTokensEndTheTask) {
  // The action is done to the service with the device's token, and "after" is the first status
  // that must follow Synced.
  struct Case {
    const char* what;
    std::function<void(AccountDouble&, const std::string&)> act;
    SyncStatus after;
  };
  const Case cases[] = {
      {"401 at the opening", [](AccountDouble& s, const std::string& t) { s.revoke(t); },
       SyncStatus::SignedOut},
      {"close 4401", [](AccountDouble& s, const std::string& t) { s.close(t, 4401); },
       SyncStatus::SignedOut},
      {"close 4400", [](AccountDouble& s, const std::string& t) { s.close(t, 4400); },
       SyncStatus::Retrying},
      {"close 4402", [](AccountDouble& s, const std::string& t) { s.close(t, 4402); },
       SyncStatus::Retrying},
      {"end of stream", [](AccountDouble& s, const std::string& t) { s.cut(t); },
       SyncStatus::Retrying},
  };
  for (const Case& c : cases) {
    // Each case has a token of its own, because a revoked one could not be used by the next. The
    // account is dropped at the end of each round, so its task adds nothing to the openings, which
    // are counted for the whole service.
    const std::string device = service.new_device(token);
    Account account =
        start_account_sync(Session{device, list_key()}, "Studio", window::Handle(), quick());
    ASSERT_TRUE(synced(account)) << c.what;
    const std::size_t before = service.openings();
    c.act(service, device);
    ASSERT_TRUE(eventually([&] { return status_of(account) != SyncStatus::Synced; })) << c.what;
    EXPECT_EQ(status_of(account), c.after) << c.what;
    if (c.after == SyncStatus::SignedOut) {
      // The task has ended: nothing reconnects.
      std::this_thread::sleep_for(milliseconds(400));
      EXPECT_EQ(service.openings(), before) << c.what;
      EXPECT_EQ(status_of(account), SyncStatus::SignedOut);
    } else {
      // Back after one unit's wait, since the connection had been working.
      ASSERT_TRUE(synced(account)) << c.what;
      EXPECT_EQ(service.openings(), before + 1) << c.what;
    }
  }
  // A token refused from the start.
  service.revoke(token);
  Account refused = start();
  ASSERT_TRUE(eventually([&] { return status_of(refused) == SyncStatus::SignedOut; }));
  EXPECT_EQ(service.violations(), 0u);
}

TEST_F(AccountTasks, QueueEmptiedOnConnect) {
  Account account = start();
  ASSERT_TRUE(synced(account));
  // Set before the close, so that each new attempt is refused and the account stays disconnected
  // while the changes are made.
  service.set_status(503);
  service.close(token, 4400);
  ASSERT_TRUE(eventually([&] { return status_of(account) == SyncStatus::Retrying; }));
  // Made while disconnected: the removal request is dropped, the change reaches the
  // service through the reply to the next list.
  account.remove_device("device-elsewhere");
  account.put(entry("offline"));
  service.set_status(0);
  ASSERT_TRUE(synced(account));
  ASSERT_TRUE(eventually([&] { return service.vault(token).first == 1; }));
  auto items = open_vault(cipher(list_key()), service.vault(token).second);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->contains("offline"));
  EXPECT_EQ(count_heard("{\"remove\":\"device-elsewhere\"}"), 0u);
  // One put in all shows that the offline change goes out once, as a reply to the list, and not a
  // second time from the queue.
  std::size_t puts = 0;
  for (const std::string& text : service.heard(token)) puts += text.starts_with("{\"put\":");
  EXPECT_EQ(puts, 1u);
}

TEST_F(AccountTasks, BackoffGrowsAndEveryFailureRetries) {
  service.set_status(503);
  Account account = start();
  std::vector<SteadyClock::time_point> seen;
  std::size_t last = 0;
  // Refused attempts count as openings too, so noting the time of each increase gives the waits
  // between them.
  ASSERT_TRUE(eventually([&] {
    const std::size_t now = service.openings();
    if (now != last) {
      seen.push_back(SteadyClock::now());
      last = now;
    }
    return seen.size() >= 5;
  }));
  EXPECT_EQ(status_of(account), SyncStatus::Retrying);
  // Waits of 2, 4, 4, 4 units of 50 ms (4 is this test's most).
  const auto gap = [&](std::size_t i) { return seen[i + 1] - seen[i]; };
  EXPECT_GE(gap(0), milliseconds(90));
  EXPECT_GE(gap(1), milliseconds(190));
  EXPECT_GE(gap(2), milliseconds(190));
  EXPECT_LE(gap(3), milliseconds(600));

  // Other failure rows: a stalled opening, no relay at all, a broken message.
  service.set_status(0);
  ASSERT_TRUE(synced(account));
  // Each broken message costs the connection but does not end the task. Waiting for Synced in
  // between makes sure that the next failure is a new one and that the message has a connection to
  // go to.
  service.send_raw(token, "not json");
  ASSERT_TRUE(eventually([&] { return status_of(account) == SyncStatus::Retrying; }));
  ASSERT_TRUE(synced(account));
  service.send_raw(token, "ping");
  ASSERT_TRUE(eventually([&] { return status_of(account) == SyncStatus::Retrying; }));
  ASSERT_TRUE(synced(account));
  service.send_raw(token, "{\"vault\":{\"box\":\"\"}}");
  ASSERT_TRUE(eventually([&] { return status_of(account) == SyncStatus::Retrying; }));
  ASSERT_TRUE(synced(account));
  service.send_raw(token, "{\"devices\":7}");
  ASSERT_TRUE(eventually([&] { return status_of(account) == SyncStatus::Retrying; }));
  ASSERT_TRUE(synced(account));
  // A JSON text that is no object changes nothing and keeps the connection.
  const std::size_t openings = service.openings();
  service.send_raw(token, "[1]");
  // Twice the 50 ms wait that follows a working connection, so a reconnect would have shown by
  // now.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(service.openings(), openings);
  EXPECT_EQ(status_of(account), SyncStatus::Synced);
  EXPECT_EQ(service.violations(), 0u);
}

TEST_F(AccountTasks, StalledOrMissingService) {
  Timings timings = quick();
  // The limit for connecting is what ends a stalled opening, so it is cut from 2000 to 300 ms
  // here.
  timings.connect = milliseconds(300);
  service.set_stall(true);
  Account stalled = start(timings);
  ASSERT_TRUE(eventually([&] { return status_of(stalled) == SyncStatus::Retrying; }));
  ScopedEnv none("QUILLMERE_RELAY", "");
  Account nowhere = start(timings);
  ASSERT_TRUE(eventually([&] { return status_of(nowhere) == SyncStatus::Retrying; }));
}

TEST_F(AccountTasks, ATokenThatCouldBreakTheRequestNeverLeaves) {
  // A line break would end the header and start another one, and control characters have no place
  // in it either. The account reports Retrying and not SignedOut, and zero openings show that the
  // token is stopped before a connection is made.
  for (const char* bad : {"t\r\nX-Other: 1", "t\n", "t\x01", "t\x7f"}) {
    Account account =
        start_account_sync(Session{bad, list_key()}, "Studio", window::Handle(), quick());
    ASSERT_TRUE(eventually([&] { return status_of(account) == SyncStatus::Retrying; }));
  }
  EXPECT_EQ(service.openings(), 0u);
}

TEST_F(AccountTasks, ADroppedAccountWritesNoStatus) {
  std::shared_ptr<Shared> shared;
  {
    Account account = start();
    ASSERT_TRUE(synced(account));
    // Keeps the state alive beyond the account, so that a late write by the task could be seen.
    shared = account.shared_state();
    // If the task did try again it would be refused and would write Retrying, which the check at
    // the end would catch.
    service.set_status(503);
  }
  // The service goes away under the dropped account's feet.
  ASSERT_TRUE(eventually([&] { return service.connections(token) == 0; }));
  service.close(token, 4400);
  std::this_thread::sleep_for(milliseconds(400));
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->state.status, SyncStatus::Synced);
  EXPECT_EQ(service.openings(), 1u);
}

TEST_F(AccountTasks, LinkTask) {
  auto invitation = start_link("My Mac (2)", window::Handle(), quick());
  ASSERT_TRUE(invitation);
  const std::string link = invitation->link();
  ASSERT_TRUE(link.starts_with("quillmere://signin?id=")) << link;
  // The text up to the id has 22 characters, the id 32 hex digits, "&key=" 5 characters and the
  // key 64 digits for 32 bytes. The name is what remains, so a change to the link's layout moves
  // all these offsets.
  const std::string id = link.substr(22, 32);
  const std::string key_hex = link.substr(22 + 32 + 5, 64);
  EXPECT_EQ(link.substr(22 + 32 + 5 + 64), "&name=My-Mac--2-");
  ASSERT_TRUE(eventually([&] { return service.link_connections(id) == 1; }));
  const std::size_t openings = service.openings();

  // Frames that are no text are skipped on the same connection.
  service.send_link(id, "binary junk", true);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(service.openings(), openings);
  EXPECT_FALSE(invitation->accepted());

  // A text that is no sign-in box: a pause, then a new connection.
  const auto bad = SteadyClock::now();
  // Valid hex, but only two bytes, so it cannot be a box.
  service.send_link(id, "00ff");
  ASSERT_TRUE(eventually([&] { return service.openings() == openings + 1; }));
  // The pause is 150 ms; 10 ms less is accepted.
  EXPECT_GE(SteadyClock::now() - bad, milliseconds(140));
  ASSERT_TRUE(eventually([&] { return service.link_connections(id) == 1; }));

  // The key is taken from the link's text, as a device given only the link would do. It seals the
  // delivery, while the session inside carries the list key.
  Key link_key{};
  const Bytes raw = *from_hex(key_hex);
  std::copy(raw.begin(), raw.end(), link_key.begin());
  const Session session{"fresh-token", list_key()};
  const std::string plain = session_file_text(session);
  auto sealed = aead::seal(link_key, as_bytes(plain), as_bytes(label(BoxKind::SignIn)));
  service.deliver(id, to_hex(*sealed));
  ASSERT_TRUE(eventually([&] { return invitation->accepted().has_value(); }));
  EXPECT_EQ(*invitation->accepted(), session);
  EXPECT_EQ(*invitation->accepted(), session);  // the cell keeps it
  // Once a session is accepted the task has nothing left to wait for and gives up its connection.
  ASSERT_TRUE(eventually([&] { return service.link_connections(id) == 0; }));

  // Two links never share an id or a key; a dropped one stops waiting.
  auto made = start_link("My Mac (2)", window::Handle(), quick());
  ASSERT_TRUE(made);
  // Held in an optional so that it can be dropped in the middle of the test.
  std::optional<Invitation> other(std::move(*made));
  EXPECT_NE(other->link().substr(22, 32), id);
  EXPECT_NE(other->link().substr(22 + 32 + 5, 64), key_hex);
  const std::string other_id = other->link().substr(22, 32);
  ASSERT_TRUE(eventually([&] { return service.link_connections(other_id) == 1; }));
  other.reset();
  ASSERT_TRUE(eventually([&] { return service.link_connections(other_id) == 0; }));
}

// A character outside the accepted ones becomes one dash, however many bytes it has: the long dash
// has three bytes and gives one, and the blanks around it make it three in a row. The result is
// cut at 40 characters, so after 39 letters only the first of two accented ones leaves its dash.
TEST(AccountLink, Names) {
  struct Case {
    std::string name;
    std::string cleaned;
  };
  const Case cases[] = {
      {"My Mac (2)", "My-Mac--2-"},
      {"", ""},
      {"Bj\xc3\xb6rn's \xe2\x80\x94 PC", "Bj-rn-s---PC"},
      {"\xf0\x9f\x96\xa5x", "-x"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {std::string(39, 'a') + "\xc3\xa9\xc3\xa9", std::string(39, 'a') + "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(link_name(c.name), c.cleaned) << c.name;
  EXPECT_EQ(sign_in_link("i", "k", "n"), "quillmere://signin?id=i&key=k&name=n");
}

TEST(AccountDoubleProgram, SpeaksItsLines) {
  // The program first prints its port on a line of its own, which has to be read before the first
  // question. After that each ask sends one line and takes one line as the answer.
  testing::LineProcess double_({std::string(QM_BINARY_DIR) + "/tools/quillmere-account-double"});
  auto port = double_.line();
  ASSERT_TRUE(port && port->starts_with("port ")) << port.value_or("(nothing)");
  const std::string t = *double_.ask("account");
  EXPECT_TRUE(t.starts_with("token-"));
  // Version 0 with a dash where the box would be: nothing has been stored yet. Setting a vault
  // moves the version to 1.
  EXPECT_EQ(double_.ask("vault " + t), "0 -");
  EXPECT_EQ(double_.ask("connections " + t), "0");
  EXPECT_EQ(double_.ask("set-vault " + t + " abcd"), "ok");
  EXPECT_EQ(double_.ask("vault " + t), "1 abcd");
  // A second token for the same account, which is why it sees the vault stored through the first.
  const std::string other = *double_.ask("token " + t);
  EXPECT_NE(other, t);
  EXPECT_EQ(double_.ask("vault " + other), "1 abcd");
  EXPECT_EQ(double_.ask("violations"), "0");
  EXPECT_EQ(double_.ask("revoke " + other), "ok");
  // Nothing is connected at this point, nor does a link wait for the delivery that follows, yet
  // both commands answer ok.
  EXPECT_EQ(double_.ask("close " + t + " 4400"), "ok");
  EXPECT_EQ(double_.ask("deliver 00112233445566778899aabbccddeeff beef"), "ok");
  EXPECT_EQ(double_.ask("quit"), "ok");
  EXPECT_EQ(double_.finish(), 0);
}

}  // namespace
}  // namespace qm::account
