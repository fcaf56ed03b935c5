/*
 * Checks how an account's map of computers changes when local edits meet lists from the service. A
 * Node holds an account whose task handle is empty, so a test passes a message straight to receive
 * and then reads the replies, the queue and the state. Lists are sealed with the key the node's
 * session holds, except where a test wants the opening to fail. Local edits are stamped from a
 * clock under the test's control, and those stamps, with a tie rule for equal ones, decide which
 * side wins a merge. One test plays the service between two nodes to show that they settle.
 */
#include <gtest/gtest.h>

#include "client/account/account.hpp"

namespace qm::account {
namespace {

// The same bytes come back on each call, so what a helper seals here opens in a Node's session.
// With 32 bytes the values run from 1 to 218 and do not wrap.
Key list_key() {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

// Os and credential id are fixed, so two entries made from the same arguments compare equal and
// only the name tells versions apart.
Entry entry(std::string id, std::string name) {
  Entry e;
  e.machine_id = std::move(id);
  e.name = std::move(name);
  e.os = "linux";
  e.credential.id = "00112233445566778899aabbccddeeff";
  return e;
}

// One device's account without a task, on a clock the test moves.
struct Node {
  // The clock lambda keeps its own copy of the pointer, so a test that writes to *now moves the
  // time the state reads. The clock has to be in place before the account is built on the shared
  // state.
  explicit Node(std::uint64_t start = 1'000'000) : now(std::make_shared<std::uint64_t>(start)) {
    auto shared = std::make_shared<Shared>();
    shared->state.clock = [clock = now] { return *clock; };
    account.emplace(Session{"token", list_key()}, shared, TaskHandle());
  }
  Shared& shared() { return account->shared(); }
  AccountState& state() { return shared().state; }
  std::deque<Value> queued() { return shared().outgoing->take_all(); }
  // Replies come back to the caller and are not put in the queue, so what a node answers and what
  // it sends on its own can be checked apart.
  Result<std::vector<Value>> hear(const Value& message) {
    return receive(account->session(), shared(), message);
  }
  std::shared_ptr<std::uint64_t> now;
  std::optional<Account> account;
};

// A put and a list carry the same body, a box and a version, so the put that seal_vault makes is
// unwrapped and its body goes out again under "vault".
Value list_message(const Items& items, std::uint64_t version) {
  auto put = seal_vault(cipher(list_key()), items, version);
  return Value::with("vault", *put->find("put"));
}

// Built by hand because list_message would seal even an empty map into a real box, with a nonce
// and a tag.
Value empty_list(std::uint64_t version) {
  Value::Object vault;
  vault.emplace("box", Value(std::string()));
  vault.emplace("version", Value(version));
  return Value::with("vault", Value(std::move(vault)));
}

// The map a put carries.
Items put_items(const Value& put) {
  // Nothing is checked on the way, so callers first assert that there is a put to look at.
  const Value* box = put.find("put")->find("box");
  return *open_vault(cipher(list_key()), *box->string());
}

// A changed entry gets the clock's time or the old stamp plus one, whichever is later. At
// 10'000'000 the second put lands on 10'000'001, after the clock goes back the next one gets
// 10'000'002, and at 50'000'000 the clock leads again. An edit therefore always outranks the one
// it replaces on this device, while an unchanged entry keeps its stamp.
TEST(AccountMerge, LocalChangesAreStamped) {
  Node d(10'000'000);
  d.account->put(entry("m", "One"));
  d.account->put(entry("m", "Two"));  // the same millisecond
  EXPECT_EQ(d.state().items["m"].at, 10'000'001u);
  d.account->put(entry("m", "Two"));  // no change
  EXPECT_EQ(d.state().items["m"].at, 10'000'001u);
  *d.now -= 3'600'000;  // the clock went back an hour
  d.account->put(entry("m", "Three"));
  EXPECT_EQ(d.state().items["m"].at, 10'000'002u);
  *d.now = 50'000'000;
  d.account->put(entry("m", "Four"));
  EXPECT_EQ(d.state().items["m"].at, 50'000'000u);
  // Nothing is sent before a list was loaded.
  EXPECT_TRUE(d.queued().empty());
}

// Before the first list the device cannot know what the service holds, so removing an unknown id
// still leaves a marker, an item without an entry. Once a list is loaded, the same call on an
// unknown id leaves nothing.
TEST(AccountMerge, RemovalsBeforeAndAfterTheFirstList) {
  Node d;
  d.account->remove("gone");
  ASSERT_TRUE(d.state().items.contains("gone"));
  EXPECT_FALSE(d.state().items["gone"].entry);
  // The service still holds the computer, from before the removal: the marker wins.
  Items service;
  // These stamps are far below the marker's, which comes from a clock at 1'000'000, so time
  // decides here and not the tie rule.
  service["gone"] = Item{10, entry("gone", "Old")};
  service["kept"] = Item{11, entry("kept", "Kept")};
  auto replies = d.hear(list_message(service, 4));
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 1u);
  // The reply holds the whole merged map, the untouched computer included, and names version 4,
  // the one just heard, not the next one.
  const Items sent = put_items((*replies)[0]);
  EXPECT_FALSE(sent.at("gone").entry);
  EXPECT_EQ(sent.at("kept"), service["kept"]);
  EXPECT_EQ(*(*replies)[0].find("put")->find("version"), Value(std::uint64_t{4}));
  EXPECT_EQ(d.state().status, SyncStatus::Synced);
  EXPECT_EQ(d.account->removed(), std::vector<std::string>{"gone"});
  ASSERT_EQ(d.account->entries().size(), 1u);

  // Loaded now: removing an unknown computer changes nothing; a real change is sent at once.
  d.account->remove("never-there");
  EXPECT_FALSE(d.state().items.contains("never-there"));
  EXPECT_TRUE(d.queued().empty());
  d.account->put(entry("new", "New"));
  auto queued = d.queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(put_items(queued[0]).contains("new"));
}

// A reply is due exactly when the merged map differs from the incoming one, since only then does
// the service lack something. Each case gets a new Node, so no stamp or version carries over.
TEST(AccountMerge, IncomingLists) {
  struct Case {
    const char* what;
    Items local;
    Items incoming;  // the empty box when empty
    bool reply;
    Items merged;
  };
  const Entry a = entry("a", "A");
  const Entry a2 = entry("a", "A2");
  // In the ties on JSON the two texts first differ after the A of the name: a closing quote
  // against the digit 2. The digit is the higher byte, so A2 wins from either side.
  const Case cases[] = {
      {"empty box, empty map", {}, {}, false, {}},
      {"empty box, local items", {{"a", Item{5, a}}}, {}, true, {{"a", Item{5, a}}}},
      {"later incoming wins",
       {{"a", Item{5, a}}},
       {{"a", Item{6, a2}}},
       false,
       {{"a", Item{6, a2}}}},
      {"later local stays", {{"a", Item{7, a}}}, {{"a", Item{6, a2}}}, true, {{"a", Item{7, a}}}},
      {"incoming removal wins",
       {{"a", Item{5, a}}},
       {{"a", Item{6, std::nullopt}}},
       false,
       {{"a", Item{6, std::nullopt}}}},
      {"equal tie", {{"a", Item{5, a}}}, {{"a", Item{5, a}}}, false, {{"a", Item{5, a}}}},
      {"tie: removal outranks",
       {{"a", Item{5, std::nullopt}}},
       {{"a", Item{5, a}}},
       true,
       {{"a", Item{5, std::nullopt}}}},
      {"tie: the later JSON wins",
       {{"a", Item{5, a}}},
       {{"a", Item{5, a2}}},
       false,
       {{"a", Item{5, a2}}}},
      {"tie: the earlier JSON loses",
       {{"a", Item{5, a2}}},
       {{"a", Item{5, a}}},
       true,
       {{"a", Item{5, a2}}}},
  };
  for (const Case& c : cases) {
    Node d;
    // Written straight into the state, because put would stamp the items from the clock and lose
    // the small numbers of the table.
    d.state().items = c.local;
    auto replies = d.hear(c.incoming.empty() ? empty_list(3) : list_message(c.incoming, 3));
    ASSERT_TRUE(replies) << c.what;
    EXPECT_EQ(d.state().items, c.merged) << c.what;
    EXPECT_EQ(d.state().status, SyncStatus::Synced) << c.what;
    EXPECT_TRUE(d.state().loaded) << c.what;
    ASSERT_EQ(replies->size(), c.reply ? 1u : 0u) << c.what;
    if (c.reply) {
      EXPECT_EQ(put_items((*replies)[0]), c.merged) << c.what;
    }
  }
}

TEST(AccountMerge, EqualStampsSettleOnTwoDevices) {
  // Two devices changed one computer differently in the same millisecond; the service
  // stores a put at its version and sends the list to both.
  Node one;
  Node two;
  one.state().items["a"] = Item{9, entry("a", "From one")};
  two.state().items["a"] = Item{9, entry("a", "From two")};
  std::uint64_t version = 0;
  std::string box;
  std::deque<std::pair<Node*, Value>> inbox{{&one, empty_list(0)}, {&two, empty_list(0)}};
  int puts = 0;
  // The first put is stored as version 1, and the second, still naming version 0, is dropped.
  // Device two then hears "From one" at an equal stamp, keeps "From two" because t sorts after o,
  // and puts it at version 1. That becomes version 2, which both accept, so three puts are enough.
  // If each device kept its own entry on a tie, the limit below would be hit.
  while (!inbox.empty()) {
    auto [device, message] = inbox.front();
    inbox.pop_front();
    auto replies = device->hear(message);
    ASSERT_TRUE(replies);
    for (const Value& put : *replies) {
      ASSERT_LT(++puts, 6) << "the devices keep swapping puts";
      const Value& body = *put.find("put");
      if (*body.find("version") != Value(version)) continue;  // stale: dropped here
      ++version;
      box = *body.find("box")->string();
      Value::Object list;
      list.emplace("box", Value(box));
      list.emplace("version", Value(version));
      const Value out = Value::with("vault", Value(list));
      inbox.emplace_back(&one, out);
      inbox.emplace_back(&two, out);
    }
  }
  EXPECT_EQ(one.state().items, two.state().items);
  // The devices must agree with what the service stored last, not just with each other.
  EXPECT_EQ(*open_vault(cipher(list_key()), box), one.state().items);
}

TEST(AccountMerge, RefusedAndBrokenLists) {
  Node d;
  // A starting version other than zero shows that a refused message leaves the old one in place.
  d.state().version = 2;
  for (const char* version : {"\"3\"", "-1", "1.5", "null"}) {
    auto message =
        Value::parse(std::string("{\"vault\":{\"box\":\"\",\"version\":") + version + "}}");
    ASSERT_TRUE(message);
    auto replies = d.hear(*message);
    ASSERT_FALSE(replies) << version;
    EXPECT_EQ(replies.error().text(), "no version");
    EXPECT_EQ(d.state().version, 2u);
  }
  // A list sealed with another key: started over, the connection kept, changes kept unsent.
  Items other;
  other["x"] = Item{1, entry("x", "X")};
  Key wrong = list_key();
  // One changed bit in the key is enough for the tag not to match.
  wrong[0] ^= 1;
  Value::Object vault;
  vault.emplace("box", Value(*seal_items(cipher(wrong), other)));
  vault.emplace("version", Value(std::uint64_t{5}));
  auto replies = d.hear(Value::with("vault", Value(vault)));
  ASSERT_TRUE(replies);
  EXPECT_TRUE(replies->empty());
  EXPECT_EQ(d.state().status, SyncStatus::StartedOver);
  EXPECT_FALSE(d.state().loaded);
  // The version is taken from the message even though its box did not open.
  EXPECT_EQ(d.state().version, 5u);
  d.account->put(entry("m", "Mine"));
  EXPECT_TRUE(d.state().items.contains("m"));
  EXPECT_TRUE(d.queued().empty());
  // Not an object, or an object with none of the keys: nothing happens.
  for (const char* text : {"[1,2]", "\"vault\"", "{\"linked\":{}}", "{\"delivered\":\"x\"}"}) {
    auto r = d.hear(*Value::parse(text));
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(r->empty());
  }
}

TEST(AccountMerge, Devices) {
  Node d;
  const Cipher list = cipher(list_key());
  // The flag inside a device does not count: "p" claims to be this one, but the "you" beside the
  // list names "me". The name "00" is a single byte, too short for a box, and gives the fallback
  // name without failing the list.
  const std::string names = "[{\"id\":\"p\",\"name\":\"" + *seal_box(list, BoxKind::Name, "Phone") +
                            "\",\"you\":true},{\"id\":\"me\",\"name\":\"" +
                            *seal_box(list, BoxKind::Name, "Studio") +
                            "\"},{\"id\":\"x\",\"name\":\"00\"}]";
  auto both = Value::parse("{\"devices\":" + names + ",\"you\":\"me\",\"vault\":{\"box\":\"\"," +
                           "\"version\":1}}");
  ASSERT_TRUE(both);
  ASSERT_TRUE(d.hear(*both));
  EXPECT_EQ(d.state().status, SyncStatus::Synced);
  EXPECT_EQ(d.state().devices,
            (std::vector<Device>{
                {"p", "Phone", false}, {"me", "Studio", true}, {"x", "Unknown device", false}}));
  // Without "you" no device is this one; a list that does not read keeps the old one.
  ASSERT_TRUE(d.hear(*Value::parse("{\"devices\":" + names + "}")));
  for (const Device& device : d.state().devices) EXPECT_FALSE(device.you);
  // One device with a number for an id refuses the whole list, so the three from before stay.
  auto broken = d.hear(*Value::parse("{\"devices\":[{\"id\":1,\"name\":\"\"}]}"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(d.state().devices.size(), 3u);
}

// Unlike a put, these requests are queued although no list was loaded.
TEST(AccountMerge, QueuedOperations) {
  Node d;
  d.account->remove_device("phone-1");
  d.account->sign_out();
  auto queued = d.queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(text(queued[0]), "{\"remove\":\"phone-1\"}");
  EXPECT_EQ(text(queued[1]), "{\"signOut\":true}");
  // A put goes out with its keys in order.
  EXPECT_EQ(text(*seal_vault(cipher(list_key()), {}, 7)).substr(0, 15), "{\"put\":{\"box\":\"");
  // After the account is dropped its queue takes nothing.
  std::shared_ptr<Outgoing> outgoing = d.shared().outgoing;
  d.account.reset();
  outgoing->put(Value(true));
  EXPECT_TRUE(outgoing->take_all().empty());
}

}  // namespace
}  // namespace qm::account
