/*
 * Exercises the viewer's side of the relay against a TestRelay in the same process: reading the
 * address from the environment, opening a WebSocket, joining a room and carrying a stream. Bytes
 * go from a viewer socket to the local port a join returns, through the relay to the host and on
 * to the agent's listener, and back the same way. A RelayVariable has to be in place before
 * `open`, `join` or a Host runs, because the address comes from the environment. The join tests
 * also need the host to know its room before anyone joins. The last tests cover TLS names and the
 * relay as a separate program.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/client/relay/relay_support.hpp"
#include "tools/relay/test_certificates.hpp"

namespace qm::relay::testing {
namespace {

using qm::testing::TestRelay;

// Trailing slashes are cut from the variable, however many there are. What is empty after the cut
// means no relay, so "", "/" and "///" give the same result. An unset variable is a different case
// from an empty one: it falls back to DEFAULT_ADDRESS.
TEST(RelayClientTest, AddressFromTheEnvironment) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"wss://relay.example//", "wss://relay.example"},
      {"ws://127.0.0.1:9/", "ws://127.0.0.1:9"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {std::nullopt, std::string(DEFAULT_ADDRESS)},
  };
  for (const Case& c : cases) {
    // The guard lives for one round, so the next case starts from the value the process began
    // with.
    RelayVariable set(c.variable);
    EXPECT_EQ(address(), c.address) << c.variable.value_or("(unset)");
    EXPECT_EQ(available(), c.address.has_value());
  }
  // With the relay turned off, opening fails with its own text and not with the offline one.
  RelayVariable none("");
  auto opened = open("join/ABCD");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), NO_RELAY_TEXT);
}

// The expected id of "abc" is its SHA-256 digest in lowercase hex. Computers find each other by
// this id, so it must come out the same for the same secret on both sides.
TEST(RelayClientTest, SecretsAndIds) {
  EXPECT_EQ(id_for("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(id_for(SECRET), id_for(SECRET));
  auto one = new_secret();
  auto two = new_secret();
  ASSERT_TRUE(one && two);
  // A new secret has the same form as an id, so `valid_id` accepts both.
  EXPECT_TRUE(valid_id(*one)) << *one;
  EXPECT_TRUE(valid_id(id_for(*one)));
  EXPECT_NE(*one, *two);
}

// The HTTP status of a refused opening picks the text a user reads. 401, 404 and 429 have their
// own words; the two 5xx cases quote the status and its reason phrase, with a stand-by phrase for
// a number that has none, as 599 shows.
TEST(RelayClientTest, RefusedOpeningsSayWhy) {
  TestRelay relay;
  RelayVariable set(relay.address());
  struct Case {
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {401, "Signed out"},
      {404, std::string(NO_SUCH_COMPUTER_TEXT)},
      {429, std::string(TOO_MANY_TEXT)},
      {500, "The connection service answered 500 Internal Server Error. Try again later"},
      {599, "The connection service answered 599 <unknown status code>. Try again later"},
  };
  for (const Case& c : cases) {
    // The relay refuses with whatever status is set when the opening arrives, so this comes before
    // `open`.
    relay.set_status(c.status);
    auto opened = open("account", "token");
    ASSERT_FALSE(opened) << c.status;
    EXPECT_EQ(opened.error().text(), c.text);
    // Of these statuses, 401 alone is recognised as SignedOut, which lets a caller tell it from
    // the rest without comparing texts.
    EXPECT_EQ(SignedOut::matches(opened.error()), c.status == 401);
  }
}

TEST(RelayClientTest, UnreachableOrSilentServer) {
  // Accepts TCP connections and never answers the WebSocket request.
  auto mute = net::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(mute);
  Limits limits = quick_limits();
  // This limit has to cover the wait for the WebSocket answer too, since the TCP connection itself
  // succeeds here.
  limits.connect = 300ms;
  {
    RelayVariable set("ws://127.0.0.1:" + std::to_string(mute->port()));
    const auto began = std::chrono::steady_clock::now();
    auto opened = open("join/ABCD", std::nullopt, limits);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), OFFLINE_TEXT);
    // Ten times the 300 ms limit leaves room for a slow machine and still shows that the limit
    // ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  }
  {
    // Nobody listens there at all.
    RelayVariable set("ws://127.0.0.1:1");
    auto opened = open("join/ABCD", std::nullopt, limits);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), OFFLINE_TEXT);
  }
}

TEST(RelayClientTest, RefusedBeforeAnythingIsSent) {
  TestRelay relay;
  const std::string port = std::to_string(relay.port());
  struct Case {
    std::string address;
    std::string path;
    std::optional<std::string> token;
    bool refused;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:" + port, "account", "line\r\nX-Other: 1", true},
      {"ws://127.0.0.1:" + port, "account", std::string("nul\0byte", 8), true},
      {"ws://127.0.0.1:" + port, "account", "del\x7f", true},
      {"ws://127.0.0.1:" + port, "account", "caf\xc3\xa9", true},
      {"ws://127.0.0.1:" + port, "join/a b", std::nullopt, true},
      {"ws://127.0.0.1:" + port, "join/a\r\nb", std::nullopt, true},
      {"http://127.0.0.1:" + port, "account", std::nullopt, true},
      {"ws://10.1.2.3:" + port, "account", std::nullopt, true},
      {"ws://example.com:" + port, "account", std::nullopt, true},
      {"ws://user@127.0.0.1:" + port, "account", std::nullopt, true},
      // Tab and space are fine in a header; localhost and all of 127/8 are this computer.
      {"ws://127.0.0.1:" + port, "account", "tab\tand space", false},
      {"ws://localhost:" + port, "account", std::nullopt, false},
  };
  // With this status the allowed openings fail as well, so `opened` is false in every case and the
  // request count is what tells the two kinds apart.
  relay.set_status(418);
  std::size_t reached = 0;
  for (const Case& c : cases) {
    RelayVariable set(c.address);
    auto opened = open(c.path, c.token);
    ASSERT_FALSE(opened);
    // An error text may be shown or logged, so the token must not appear in it.
    if (c.token) {
      EXPECT_EQ(opened.error().text().find(*c.token), std::string::npos);
    }
    // `reached` is the running total of requests expected so far, because the relay keeps its list
    // from case to case.
    if (!c.refused) ++reached;
    EXPECT_EQ(relay.requests().size(), reached) << c.address << " " << c.path;
  }
  // All of 127/8 is this computer: let through, and simply not answered here.
  RelayVariable loopback("ws://127.9.9.9:1");
  auto opened = open("account");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), OFFLINE_TEXT);
}

// A registered host whose viewer port is `agent`, reached through the test relay.
class RelayJoinTest : public ::testing::Test {
 protected:
  // `relay` is declared before `set`, so its address is known when the variable is set from it.
  RelayJoinTest() : set(relay.address()) {}

  // Returns once the host has learnt its room; a join before that could find nobody registered. A
  // failed ASSERT here leaves this helper but not the test that called it.
  void register_host(Limits limits = quick_limits()) {
    host.emplace(Host::start(SECRET, "ROOM", agent->port(), limits, lines.report()));
    ASSERT_TRUE(relay.wait_for([&] { return host->room() == "ROOM"; }));
  }

  // The call's connection as the agent's accept loop sees it.
  net::Socket accept_call() {
    // Two layers are checked: the outer one says whether accepting worked, the inner one whether
    // there is a socket.
    auto accepted = agent->accept(5s);
    EXPECT_TRUE(accepted && *accepted);
    return std::move(**accepted);
  }

  // Members are destroyed in reverse order, and the tests rely on it: the host goes first, while
  // the `lines` it reports into, the agent's listener and the relay still exist.
  TestRelay relay;
  RelayVariable set;
  // Port 0 lets the system choose a free port, which `register_host` then hands to the host.
  Result<net::Listener> agent = net::Listener::bind("127.0.0.1", 0);
  Lines lines;
  // Empty until `register_host`, so a test can choose the limits before anything connects.
  std::optional<Host> host;
};

// A join succeeds on a text message that begins with exactly "ready ", and the rest is the answer,
// untouched: "ready  two" with two spaces gives " two". A missing space, another case or a binary
// message counts as not online. When no answer is set, the relay supplies one, and it equals the
// host's id.
TEST_F(RelayJoinTest, ReadyAnswers) {
  register_host();
  struct Case {
    std::optional<std::string> ready;
    bool binary;
    std::optional<std::string> answer;  // none: the join fails
  };
  const Case cases[] = {
      {std::nullopt, false, id_for(SECRET)}, {"ready ", false, ""},
      {"ready  two", false, " two"},         {"ready", false, std::nullopt},
      {"Ready x", false, std::nullopt},      {"ready x", true, std::nullopt},
  };
  for (const Case& c : cases) {
    relay.set_ready(c.ready, c.binary);
    auto joined = join("ROOM");
    // The host connects to the agent even when the join then fails. Taking that connection in
    // every round keeps it from being mistaken for the next round's call.
    auto call = accept_call();
    if (c.answer) {
      ASSERT_TRUE(joined) << joined.error().text();
      EXPECT_EQ(joined->answer, *c.answer);
      // The port a join opens is reachable from this computer only.
      EXPECT_EQ(joined->local.address_text(), "127.0.0.1");
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().text(), NOT_ONLINE_TEXT);
    }
  }
}

// Names that would break the path, such as "", "a/b" and "a?b", get the same answer as an unknown
// room. A 64-character id can be joined elsewhere in these tests; 65 characters are too many.
TEST_F(RelayJoinTest, UnknownOrUnusableRooms) {
  register_host();
  for (const std::string& room :
       std::vector<std::string>{"NOPE", "", "a/b", "a?b", std::string(65, 'A')}) {
    const std::size_t before = relay.requests().size();
    auto joined = join(room);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text(), NO_SUCH_COMPUTER_TEXT);
    // Only a room fit for a path is asked for at all.
    EXPECT_EQ(relay.requests().size(), before + (room == "NOPE" ? 1 : 0)) << room;
  }
}

TEST_F(RelayJoinTest, SilentRelayAfterTheJoin) {
  register_host();
  // Silenced after the registration, since a silent relay would not tell the host its room either.
  relay.set_silent(true);
  Limits limits = quick_limits();
  limits.ready = 300ms;
  auto joined = join("ROOM", limits);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().text(), NOT_ONLINE_TEXT);
}

TEST_F(RelayJoinTest, StreamCarriedWhateverTheMessagesLookLike) {
  register_host();
  relay.set_chunk(3);
  relay.set_chatter(true);
  // Joined by the host's id and not by "ROOM": both lead to the same host.
  auto joined = join(id_for(SECRET));
  ASSERT_TRUE(joined) << joined.error().text();
  auto viewer = net::Socket::connect("127.0.0.1", joined->local.port(), 2s);
  ASSERT_TRUE(viewer);
  net::Socket call = accept_call();

  std::string big(300'000, '\0');
  // Steps of 7 run through all 256 byte values before repeating, zero included. A lost or doubled
  // run of 3 bytes would shift the pattern by 21 and show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The test writes everything before it reads, on one thread, so the path between must take up
  // what the socket buffers can't hold.
  ASSERT_TRUE(write_text(*viewer, big));
  EXPECT_EQ(read_bytes(call, big.size()), big);
  ASSERT_TRUE(write_text(call, "hello viewer"));
  EXPECT_EQ(read_bytes(*viewer, 12), "hello viewer");

  // The viewer hangs up: the relay hears a close, and the agent's side ends.
  viewer->shutdown();
  EXPECT_TRUE(ends(call));
}

// The hang-up in the other direction: the agent's side closes and the viewer must see its stream
// end.
TEST_F(RelayJoinTest, AgentSideEndingEndsTheViewer) {
  register_host();
  auto joined = join("ROOM");
  ASSERT_TRUE(joined);
  auto viewer = net::Socket::connect("127.0.0.1", joined->local.port(), 2s);
  ASSERT_TRUE(viewer);
  net::Socket call = accept_call();
  call.shutdown();
  EXPECT_TRUE(ends(*viewer));
}

// A join nobody connects to must not linger. Once `local_accept` runs out, the local port closes
// and the call at the agent's side ends too.
TEST_F(RelayJoinTest, UnusedJoinCloses) {
  register_host();
  Limits limits = quick_limits();
  limits.local_accept = 200ms;
  auto joined = join("ROOM", limits);
  ASSERT_TRUE(joined);
  net::Socket call = accept_call();
  // Three times the 200 ms limit, so the port should be closed by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(net::Socket::connect("127.0.0.1", joined->local.port(), 1s));
  EXPECT_TRUE(ends(call));
}

// Both relays give "localhost" as their address, but the second holds a certificate for another
// name. Once both authorities are trusted, the name is the one thing left that can make the second
// fail.
TEST(RelayClientTest, SecureRelayMustProveItsName) {
  const qm::testing::TestCertificates right = qm::testing::make_test_certificates("localhost");
  const qm::testing::TestCertificates wrong = qm::testing::make_test_certificates("other.example");
  TestRelay named(0, TestRelay::Identity{right.certificate, right.private_key, "localhost"});
  TestRelay misnamed(0, TestRelay::Identity{wrong.certificate, wrong.private_key, "localhost"});
  // An unknown path: the relay's 404 shows that TLS and the HTTP exchange went through.
  const auto outcome = [](TestRelay& relay) {
    RelayVariable set(relay.address());
    auto opened = open("nowhere");
    return opened ? std::string("opened") : opened.error().message();
  };
  // This has to be asked before `trust_for_tests`, or the untrusted case could no longer be seen.
  EXPECT_EQ(outcome(named), OFFLINE_TEXT);  // not trusted yet
  trust_for_tests(right.authority);
  trust_for_tests(wrong.authority);
  EXPECT_EQ(outcome(named), NO_SUCH_COMPUTER_TEXT);
  EXPECT_EQ(outcome(misnamed), OFFLINE_TEXT);
  // The relay was asked twice but saw one request: with an untrusted certificate nothing was sent
  // after the handshake.
  EXPECT_EQ(named.requests().size(), 1u);
  EXPECT_EQ(misnamed.requests().size(), 0u);
}

// Runs the relay as a program of its own, reads its address from the first line of its output,
// uses it, and expects SIGTERM to end it with status 0.
TEST(RelayClientTest, TestRelayProgramPrintsItsAddressFirst) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes the pipe's write end, and the read end it inherited is
  // closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string program = std::string(QM_BINARY_DIR) + "/tools/quillmere-test-relay";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its copy of the write end. While it is open, a child that exits
  // without printing would never bring the end of the pipe, and the loop below would hang.
  close(out[1]);
  std::string line;
  // Reading byte by byte stops right after the first newline, or at the end of the pipe.
  char c = 0;
  while (line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) line += c;
  close(out[0]);
  EXPECT_TRUE(line.starts_with("ws://127.0.0.1:")) << line;
  // Cuts the newline, which would otherwise become part of the address.
  line.erase(line.find_last_not_of('\n') + 1);
  {
    RelayVariable set(line);
    auto opened = open("nowhere");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), NO_SUCH_COMPUTER_TEXT);
  }
  // WIFEXITED is false for a process killed by the signal, so the program has to catch SIGTERM and
  // exit by itself.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qm::relay::testing
