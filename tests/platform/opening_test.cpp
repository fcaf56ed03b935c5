/*
 * Runs both sides of opening a secure connection against each other over a socket pair and checks
 * what each end reports. Connection runs receive_viewer on a thread, with a FakeAgent answering
 * its questions, while the test plays the viewer through pair_over_socket, greet_with_credential
 * or raw bytes. Where the agent itself has to misbehave, ScriptedAgent takes its place. The
 * agent's result is written on its own thread, so tests read it through agent_result, which joins
 * that thread first.
 */
#include "protocol/secure/opening.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/net/socket.hpp"
#include "protocol/secure/handshake.hpp"
#include "protocol/secure/spake2.hpp"
#include "tests/platform/secure_fixture.hpp"

namespace qm::secure {
namespace {

using namespace std::chrono_literals;
using testing::soon;

// Stands in for the agent: a pairing code that is replaced once used, an optional visit
// code, the known viewers, and the owner's answer.
class FakeAgent : public Admission {
 public:
  // The agent's thread reads these settings, some of them without the lock, so a test sets them
  // before it makes a Connection or after the previous one has been joined.
  std::string pairing_code = "K7PM-3XQD";
  std::optional<std::string> visit_code;
  std::optional<std::string> attempt_refusal;
  std::optional<std::string> owner_refusal;
  Clock::duration owner_delay{};
  // code_accepted waits until this many connections have reached it.
  int accept_together = 1;

  struct Knock {
    std::string name;
    bool guest;
    std::string number;
  };

  Result<void> allow_attempt() override {
    std::lock_guard lock(mutex_);
    // Counted before the refusal, so a refused attempt shows up in attempts() too.
    ++attempts_;
    if (attempt_refusal) return fail(*attempt_refusal);
    return {};
  }
  std::string code() override {
    std::lock_guard lock(mutex_);
    return pairing_code;
  }
  Result<std::string> begin_visit() override {
    std::lock_guard lock(mutex_);
    // Counted even when no visit is open.
    ++visits_;
    if (!visit_code) return fail("no visit is open");
    return *visit_code;
  }
  Result<void> code_accepted(std::string_view normalized) override {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    // Waiting releases the mutex, so a second connection can get in and raise the count. With
    // accept_together at 1 the first arrival passes straight through; the 60 s only keep a test
    // from hanging when the others never come.
    changed_.wait_for(lock, 60s, [&] { return arrived_ >= accept_together; });
    // Comparing and replacing happen under one lock. Of two viewers that proved the same code, the
    // first to get here uses it up and the second finds a new code in its place.
    if (*pairing::normalize_code(pairing_code) == normalized) {
      pairing_code = *pairing::generate_code();
      return {};
    }
    // A visit code stays as it is after use, so it can admit more than one viewer.
    if (visit_code && *pairing::normalize_code(*visit_code) == normalized) return {};
    return fail("the code was just used");
  }
  std::optional<pairing::Key> lookup(std::string_view id) override {
    std::lock_guard lock(mutex_);
    auto found = known_.find(std::string(id));
    if (found == known_.end()) return std::nullopt;
    return found->second;
  }
  Result<Credential> wait_for_answer(std::string_view name, bool guest,
                                     std::string_view number) override {
    {
      // The knock is recorded before the delay and the refusal, so tests see it whatever the owner
      // answers. The lock ends with this block, which keeps other connections from waiting out
      // owner_delay.
      std::lock_guard lock(mutex_);
      knocks_.push_back({std::string(name), guest, std::string(number)});
    }
    std::this_thread::sleep_for(owner_delay);
    if (owner_refusal) return fail(*owner_refusal);
    QM_TRY_ASSIGN(Credential credential, pairing::new_credential());
    // Stored before it is returned, so lookup knows the device by the time the viewer holds its
    // credential.
    remember(credential);
    return credential;
  }

  void remember(const Credential& credential) {
    std::lock_guard lock(mutex_);
    known_[credential.id] = credential.key;
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  int visits() {
    std::lock_guard lock(mutex_);
    return visits_;
  }
  std::vector<Knock> knocks() {
    std::lock_guard lock(mutex_);
    return knocks_;
  }

 private:
  // Guards the counters, the known viewers and the knocks, which the test's thread reads while one
  // or more agent threads may be changing them.
  std::mutex mutex_;
  std::condition_variable changed_;
  int attempts_ = 0, visits_ = 0, arrived_ = 0;
  std::map<std::string, pairing::Key> known_;
  std::vector<Knock> knocks_;
};

// One loopback connection with the agent's side of the opening on a thread of its own.
class Connection {
 public:
  // The thread keeps a reference to agent, so the FakeAgent has to outlive the Connection; tests
  // declare it first.
  explicit Connection(FakeAgent& agent, Clock::duration limit = OPENING_LIMIT) {
    auto halves = net::split(sockets_.b);
    agent_ = std::thread([this, &agent, limit, r = std::move(halves.reader),
                          w = std::move(halves.writer)]() mutable {
      result_ = receive_viewer(std::move(r), std::move(w), agent, limit);
    });
  }
  ~Connection() {
    // Shutting down the viewer's end wakes an agent that is still blocked in a read. Without it
    // the join could hang when a test returns early from a failed assertion.
    sockets_.a->shutdown();
    if (agent_.joinable()) agent_.join();
  }

  // The viewer's halves, with a read deadline that only a hang reaches.
  net::Halves viewer() {
    auto halves = net::split(sockets_.a);
    halves.reader->set_deadline(soon());
    return halves;
  }
  net::Socket& viewer_socket() { return *sockets_.a; }

  // Waits for the agent to finish, after which result_ can be read without a lock. Call it once
  // per connection: joining a thread a second time throws. The reference lives as long as the
  // Connection.
  Result<Admitted>& agent_result() {
    agent_.join();
    return result_;
  }

 private:
  testing::SocketPair sockets_ = testing::tcp_pair();
  Result<Admitted> result_ = fail("not run");
  std::thread agent_;
};

Result<Paired> pair(Connection& connection, std::string_view code, std::string* number = nullptr) {
  auto halves = connection.viewer();
  return pair_over_socket(std::move(halves.reader), std::move(halves.writer), code, "Desk Mac",
                          [&](const std::string& n) {
                            if (number) *number = n;
                          });
}

// Writes raw bytes as a viewer and reads until the agent closes; returns what came back.
Bytes send_raw(Connection& connection, const Bytes& bytes) {
  EXPECT_TRUE(connection.viewer_socket().write_all(bytes, soon()));
  Bytes back;
  std::uint8_t buffer[256];
  for (;;) {
    auto got = connection.viewer_socket().read_some(buffer, soon());
    // A read error ends the loop just as a clean close does, because closing a TCP socket with
    // unread input can reset the connection.
    if (!got || *got == 0) return back;
    back.insert(back.end(), buffer, buffer + *got);
  }
}

// Builds a viewer's first bytes: the mode, the greeting's length with the high byte first, then
// the greeting. A pairing message of 33 bytes becomes 1, 0, 33 and the message, 36 bytes in all.
// In these tests modes 1 and 3 carry a pairing message and mode 2 a credential's id.
Bytes frame(std::uint8_t mode, ByteView greeting) {
  // Sized once and copied into: GCC 12 misreads a growing insert after a three-byte start.
  Bytes out(3 + greeting.size());
  out[0] = mode;
  out[1] = static_cast<std::uint8_t>(greeting.size() >> 8);
  out[2] = static_cast<std::uint8_t>(greeting.size());
  std::copy(greeting.begin(), greeting.end(), out.begin() + 3);
  return out;
}

// Both ends exchange one message each way over an opened channel.
void expect_talk(SecureChannel& viewer, SecureChannel& agent) {
  // One thread plays both ends, so each message must be sent before the other end receives it;
  // texts this short fit in the socket's buffer.
  ASSERT_TRUE(viewer.writer.send(as_bytes("view please")));
  auto at_agent = agent.reader.receive();
  ASSERT_TRUE(at_agent) << at_agent.error().text();
  EXPECT_EQ(as_text(*at_agent), "view please");
  ASSERT_TRUE(agent.writer.send(as_bytes("hello")));
  auto at_viewer = viewer.reader.receive();
  ASSERT_TRUE(at_viewer) << at_viewer.error().text();
  EXPECT_EQ(as_text(*at_viewer), "hello");
}

TEST(Opening, PairsByCodeAndBothEndsShowTheSameNumber) {
  FakeAgent agent;
  Connection connection(agent);
  std::string number;
  // Lower case and a space instead of the dash still give the same code once normalized.
  auto paired = pair(connection, "k7pm 3xqd", &number);
  ASSERT_TRUE(paired) << paired.error().text();
  auto& admitted = connection.agent_result();
  ASSERT_TRUE(admitted) << admitted.error().text();

  EXPECT_EQ(admitted->credential_id, paired->credential.id);
  EXPECT_EQ(agent.lookup(paired->credential.id), paired->credential.key);
  const auto knocks = agent.knocks();
  ASSERT_EQ(knocks.size(), 1u);
  EXPECT_EQ(knocks[0].name, "Desk Mac");
  EXPECT_FALSE(knocks[0].guest);
  EXPECT_EQ(knocks[0].number, number);
  EXPECT_EQ(number.size(), 2u);
  EXPECT_EQ(agent.attempts(), 1);
  EXPECT_NE(agent.code(), "K7PM-3XQD");  // a used code is replaced
  expect_talk(paired->channel, admitted->channel);
}

TEST(Opening, AVisitCodeIsCheckedAgainstTheOpenVisitOnly) {
  FakeAgent agent;
  agent.visit_code = "GQRS-TUVW";
  {
    Connection connection(agent);
    auto paired = pair(connection, "gqrs-tuvw");
    ASSERT_TRUE(paired) << paired.error().text();
    ASSERT_TRUE(connection.agent_result());
    EXPECT_TRUE(agent.knocks().at(0).guest);
    EXPECT_EQ(agent.visits(), 1);
    // A visit code goes through begin_visit and leaves the count of pairing attempts alone.
    EXPECT_EQ(agent.attempts(), 0);
  }
  {
    // The pairing code typed with a G in front is a visit code and does not match.
    agent.pairing_code = "GQRS-TUVX";
    Connection connection(agent);
    // The typed code now equals the agent's pairing code exactly, so the failure shows that the
    // leading G alone decides which code is checked. The open visit's code ends in W, not X.
    auto paired = pair(connection, "GQRS-TUVX");
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().message(), "That code isn't right");
    EXPECT_EQ(connection.agent_result().error().message(), "wrong pairing code");
  }
}

TEST(Opening, KnownViewerGreetsWithItsCredential) {
  FakeAgent agent;
  auto credential = pairing::new_credential();
  ASSERT_TRUE(credential);
  agent.remember(*credential);
  Connection connection(agent);
  auto halves = connection.viewer();
  auto channel =
      greet_with_credential(std::move(halves.reader), std::move(halves.writer), *credential);
  ASSERT_TRUE(channel) << channel.error().text();
  auto& admitted = connection.agent_result();
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(admitted->credential_id, credential->id);
  expect_talk(*channel, admitted->channel);
}

// Every refusal, as the agent reports it and as the viewer sees the same connection end.
TEST(Opening, EachRefusalAsBothEndsSeeIt) {
  const auto known = *pairing::new_credential();
  Credential wrong_key = known;
  // One flipped bit leaves the id intact, so the agent finds the device and fails only at the
  // handshake. The forgotten credential has an id the agent never stored and fails at the lookup.
  wrong_key.key[0] ^= 1;
  Credential forgotten = *pairing::new_credential();

  struct Row {
    std::string name;
    std::function<void(FakeAgent&)> setup;
    std::function<Result<void>(Connection&)> viewer;
    std::string agent_error;   // the whole chain
    std::string viewer_error;  // the outer message
  };
  // These two wrap the viewer's calls and drop what they return, so that pairing and greeting fit
  // the same column of the table.
  auto pairing_with = [](std::string code) {
    return [code](Connection& c) -> Result<void> {
      QM_TRY(pair(c, code));
      return {};
    };
  };
  auto greeting_with = [](Credential credential) {
    return [credential](Connection& c) -> Result<void> {
      auto halves = c.viewer();
      QM_TRY(greet_with_credential(std::move(halves.reader), std::move(halves.writer), credential));
      return {};
    };
  };
  auto nothing = [](FakeAgent&) {};
  // The viewer learns less than the agent does. A refused attempt and a missing visit read the
  // same to it, and so do an unknown device and a wrong key.
  const std::vector<Row> rows = {
      {"attempt refused", [](FakeAgent& a) { a.attempt_refusal = "too many attempts"; },
       pairing_with("K7PM-3XQD"), "too many attempts",
       "Too many attempts. Wait a minute and try again"},
      {"no visit open", nothing, pairing_with("GABC-DEFH"), "no visit is open",
       "Too many attempts. Wait a minute and try again"},
      {"different codes", nothing, pairing_with("K7PM-3XQE"),
       "wrong pairing code: key mismatch: authentication failed", "That code isn't right"},
      {"owner refuses", [](FakeAgent& a) { a.owner_refusal = "the owner said no"; },
       pairing_with("K7PM-3XQD"), "the owner said no", "They didn't let you in"},
      {"unknown device", nothing, greeting_with(forgotten), "unknown device",
       "peer closed during handshake"},
      {"wrong key", [&](FakeAgent& a) { a.remember(known); }, greeting_with(wrong_key),
       "key mismatch: authentication failed", "peer closed during handshake"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAgent agent;
    row.setup(agent);
    Connection connection(agent);
    auto seen = row.viewer(connection);
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error().message(), row.viewer_error) << seen.error().text();
    // The outer message is for the user; the cause underneath has to be kept as well.
    EXPECT_NE(seen.error().cause(), nullptr);
    auto& admitted = connection.agent_result();
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().text(), row.agent_error);
  }
}

TEST(Opening, WrongCodeLeavesTheAttemptCountedAndTheCodeUnchanged) {
  FakeAgent agent;
  Connection connection(agent);
  ASSERT_FALSE(pair(connection, "K7PM-3XQE"));
  ASSERT_FALSE(connection.agent_result());
  EXPECT_EQ(agent.attempts(), 1);
  EXPECT_EQ(agent.code(), "K7PM-3XQD");
  // The owner is not asked about a viewer that failed to prove the code.
  EXPECT_TRUE(agent.knocks().empty());
}

TEST(Opening, RawGreetingsAreRefusedWithoutAByteInReply) {
  const auto ids = pairing::identities();
  auto viewer_message = Spake2::start(Spake2::Side::A, as_bytes("K7PM3XQD"), ids.a, ids.b);
  ASSERT_TRUE(viewer_message);
  Bytes from_b(viewer_message->message().begin(), viewer_message->message().end());
  // The first byte of a pairing message names the side that made it. With B there the rest is
  // unchanged, so the side is all that can be wrong.
  from_b[0] = 'B';
  Bytes not_a_point(33, 0xff);
  not_a_point[0] = 'A';

  // The 1025 byte greeting (0x0401) is only announced, not sent, so its length alone must get it
  // refused. In the last row 0xe2 0x82 begin a character of three bytes, which is why the error
  // says incomplete and not invalid.
  struct Row {
    std::string name;
    Bytes wire;
    std::string agent_error;
  } rows[] = {
      {"mode 0", Bytes{0}, "unknown connection mode 0"},
      {"mode 7", frame(7, as_bytes("hello")), "unknown connection mode 7"},
      {"greeting of 1025 bytes", Bytes{1, 0x04, 0x01}, "too much for a greeting"},
      {"side B message", frame(1, from_b), "bad pairing message"},
      {"not a point", frame(1, not_a_point), "bad pairing message"},
      {"short message", frame(3, ByteView(viewer_message->message()).first(32)),
       "bad pairing message"},
      {"id not UTF-8", frame(2, Bytes{'a', 0xff, 'b'}),
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"id cut inside a character", frame(2, Bytes{'a', 0xe2, 0x82}),
       "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAgent agent;
    // An open visit lets the mode 3 row get as far as its short message; otherwise it would stop
    // at "no visit is open".
    agent.visit_code = "GABC-DEFH";
    Connection connection(agent);
    const Bytes reply = send_raw(connection, row.wire);
    EXPECT_TRUE(reply.empty()) << reply.size() << " bytes came back";
    auto& admitted = connection.agent_result();
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().text(), row.agent_error);
  }
}

TEST(Opening, AMalformedCodeFailsBeforeAnythingIsSent) {
  FakeAgent agent;
  // Were the socket left open after the viewer's failure, the agent would run into this limit and
  // report a time-out instead of a closed connection.
  Connection connection(agent, 500ms);
  auto paired = pair(connection, "K7PM-3XQ");
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().text(), "The code has 8 letters and numbers, like K7PM-3XQD");
  // The agent saw the connection end without a single byte.
  EXPECT_EQ(connection.agent_result().error().text(), "connection closed");
}

// The agent's side played by hand, to send what a correct agent never does.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::function<void(net::Socket&)> script)
      : thread_([this, script] { script(*sockets_.b); }) {}
  ~ScriptedAgent() {
    // Ends any read the script is still blocked in, so that the join returns.
    sockets_.a->shutdown();
    thread_.join();
  }
  Result<Paired> pair(std::string_view code) {
    auto halves = net::split(sockets_.a);
    halves.reader->set_deadline(soon());
    return pair_over_socket(std::move(halves.reader), std::move(halves.writer), code, "Desk Mac",
                            [](const std::string&) {});
  }

 private:
  // Must stay above thread_: members are built in this order, and the thread uses the sockets as
  // soon as it starts.
  testing::SocketPair sockets_ = testing::tcp_pair();
  std::thread thread_;
};

// Reads the viewer's mode and greeting, answers with SPAKE2 under `code`, runs the
// handshake and reads the introduction, then sends `credential_json`.
void honest_until_credential(net::Socket& socket, std::string_view credential_json) {
  // The empty deleter lets the halves borrow the socket, which still belongs to the ScriptedAgent.
  auto halves = net::split(std::shared_ptr<net::Socket>(&socket, [](net::Socket*) {}));
  halves.reader->set_deadline(soon());
  std::uint8_t mode;
  ASSERT_TRUE(read_exact(*halves.reader, {&mode, 1}));
  auto greeting = read_greeting(*halves.reader);
  ASSERT_TRUE(greeting);
  const auto ids = pairing::identities();
  auto spake = Spake2::start(Spake2::Side::B, as_bytes("K7PM3XQD"), ids.a, ids.b);
  auto secret = spake->finish(*greeting);
  ASSERT_TRUE(secret);
  // The agent's reply has no mode byte, only the length and the message.
  ASSERT_TRUE(write_greeting(*halves.writer, spake->message()));
  // The last argument is false on the agent's side and true on the viewer's; the two ends must
  // differ.
  auto channel = handshake(std::move(halves.reader), std::move(halves.writer),
                           pairing::exchange_key(std::move(*secret)), false);
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->reader.receive());
  ASSERT_TRUE(channel->writer.send(as_bytes(credential_json)));
}

TEST(Opening, ViewerRefusesAMalformedReplyOrCredential) {
  const auto ids = pairing::identities();
  auto other = Spake2::start(Spake2::Side::A, as_bytes("K7PM3XQD"), ids.a, ids.b);
  const Bytes side_a(other->message().begin(), other->message().end());
  // A message from the viewer's own side, one with no valid side byte, and one of three bytes
  // where 33 are due.
  const Bytes replies[] = {side_a, Bytes(33, 0), Bytes{'B', 1, 2}};
  for (const Bytes& reply : replies) {
    ScriptedAgent agent([&](net::Socket& socket) {
      std::uint8_t buffer[64];
      ASSERT_TRUE(socket.read_some(buffer, soon()));
      // The replies are 33 or 3 bytes long, so the high byte of the length is 0.
      Bytes wire{0, static_cast<std::uint8_t>(reply.size())};
      wire.insert(wire.end(), reply.begin(), reply.end());
      ASSERT_TRUE(socket.write_all(wire, soon()));
    });
    auto paired = agent.pair("K7PM-3XQD");
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().text(), "Pairing failed");
  }

  const std::string broken = R"({"id":"ab","key":[1,2,3]})";
  // The expected text comes from the parser itself, so the test asks only that the viewer passes
  // the error on unchanged.
  const auto expected = Credential::from_json(broken);
  ASSERT_FALSE(expected);
  ScriptedAgent agent([&](net::Socket& socket) { honest_until_credential(socket, broken); });
  auto paired = agent.pair("K7PM-3XQD");
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().text(), expected.error().text());
}

TEST(Opening, AgentRefusesAnUnreadableIntroduction) {
  FakeAgent agent;
  Connection connection(agent);
  auto halves = connection.viewer();
  const auto ids = pairing::identities();
  auto spake = Spake2::start(Spake2::Side::A, as_bytes("K7PM3XQD"), ids.a, ids.b);
  // The viewer is played by hand up to the handshake, since pair_over_socket would send a complete
  // introduction.
  ASSERT_TRUE(halves.writer->write_all(frame(1, spake->message())));
  auto reply = read_greeting(*halves.reader);
  ASSERT_TRUE(reply);
  auto secret = spake->finish(*reply);
  ASSERT_TRUE(secret);
  auto channel = handshake(std::move(halves.reader), std::move(halves.writer),
                           pairing::exchange_key(std::move(*secret)), true);
  ASSERT_TRUE(channel) << channel.error().text();
  ASSERT_TRUE(channel->writer.send(as_bytes(R"({"name":"Desk Mac"})")));
  auto answer = channel->reader.receive();
  // The channel opened, but the agent closes it without sending a credential.
  EXPECT_FALSE(answer);

  auto& admitted = connection.agent_result();
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().text(),
            Introduction::from_json(R"({"name":"Desk Mac"})").error().text());
  EXPECT_TRUE(agent.knocks().empty());
}

TEST(Opening, AgentReadsFallUnderOneDeadline) {
  struct Row {
    std::string name;
    Bytes wire;
  } rows[] = {
      {"silent", {}},
      {"mode byte only", {1}},
      {"greeting cut short", {2, 0, 10, 'a', 'b'}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAgent agent;
    // Taken before the agent's thread starts, so the time measured below cannot come out shorter
    // than the agent's own limit.
    const auto started = Clock::now();
    Connection connection(agent, 300ms);
    if (!row.wire.empty()) {
      ASSERT_TRUE(connection.viewer_socket().write_all(row.wire, soon()));
    }
    // The viewer's socket is still open while this waits, so only the deadline can end the agent's
    // read. The last row announces ten bytes and sends two.
    auto& admitted = connection.agent_result();
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().text(), "read timed out");
    EXPECT_GE(Clock::now() - started, 300ms);
  }
}

// A viewer that keeps every single read short still meets the one deadline: a time-out per
// read would let it stretch the opening for as long as it drips bytes.
TEST(Opening, ATrickleOfBytesDoesNotStretchTheDeadline) {
  FakeAgent agent;
  Connection connection(agent, 500ms);
  const auto ids = pairing::identities();
  auto spake = Spake2::start(Spake2::Side::A, as_bytes("K7PM3XQD"), ids.a, ids.b);
  ASSERT_TRUE(spake);
  // Sending it all would take about 7 s, against a limit of 500 ms that passes after roughly three
  // bytes.
  const Bytes wire = frame(1, spake->message());  // 36 bytes, 200 ms apart
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (std::uint8_t byte : wire) {
      // Ends on the flag or on the first failed write, whichever the agent's closing brings first.
      if (stop || !connection.viewer_socket().write_all({&byte, 1}, soon())) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  auto& admitted = connection.agent_result();
  stop = true;
  // Joined before the first assertion that can return, because destroying a running std::thread
  // ends the program.
  trickle.join();
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().text(), "read timed out");
  // The greeting never arrived whole, so no attempt was charged for it.
  EXPECT_EQ(agent.attempts(), 0);
}

TEST(Opening, TheOwnersAnswerIsNotCutShortAndTheDeadlineIsClearedAfter) {
  FakeAgent agent;
  // Twice the opening's limit, so pairing succeeds only if the wait for the owner doesn't count
  // against it.
  agent.owner_delay = 600ms;
  Connection connection(agent, 300ms);
  auto paired = pair(connection, "K7PM-3XQD");
  ASSERT_TRUE(paired) << paired.error().text();
  auto& admitted = connection.agent_result();
  ASSERT_TRUE(admitted) << admitted.error().text();
  // Well past the opening's deadline, the agent's reader still waits for messages.
  std::this_thread::sleep_for(400ms);
  expect_talk(paired->channel, admitted->channel);
}

TEST(Opening, TwoViewersRacingWithOneCode) {
  FakeAgent agent;
  // Holds both viewers in code_accepted until each has proved the code, so that they truly compete
  // for it.
  agent.accept_together = 2;
  Connection first(agent), second(agent);
  Result<Paired> results[2] = {fail("not run"), fail("not run")};
  std::thread other([&] { results[1] = pair(second, "K7PM-3XQD"); });
  results[0] = pair(first, "K7PM-3XQD");
  other.join();
  Result<Admitted>* admitted[2] = {&first.agent_result(), &second.agent_result()};

  // Either viewer may win. If both failed, the assertion on the winner catches it; if both
  // succeeded, the one on the loser does.
  const int winner = results[0] ? 0 : 1;
  const int loser = 1 - winner;
  ASSERT_TRUE(results[winner]) << results[winner].error().text();
  ASSERT_FALSE(results[loser]);
  EXPECT_EQ(results[loser].error().message(), "They didn't let you in");
  ASSERT_TRUE(*admitted[winner]);
  ASSERT_FALSE(*admitted[loser]);
  EXPECT_EQ(admitted[loser]->error().text(), "the code was just used");
  // The loser was turned away before the owner was asked.
  EXPECT_EQ(agent.knocks().size(), 1u);
}

}  // namespace
}  // namespace qm::secure
