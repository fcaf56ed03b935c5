/*
 * Checks the Spake2 exchange against recorded answers, against messages that must be refused, and
 * against a second implementation run in a Python child process. Both sides start with the same
 * two identities in the same order, swap messages, and call finish with the message of the other
 * side. Unequal passwords do not make finish fail; they give different secrets, so a wrong code
 * shows up only when the secrets are compared.
 */
#include "protocol/secure/spake2.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "protocol/pairing.hpp"
#include "tools/vectors.hpp"

namespace qm::secure {
namespace {

using tools::unhex;

// The hex must decode to no more bytes than a Scalar holds, since the copy does not check its
// destination; after shorter input the rest stays zero.
Spake2::Scalar scalar_of(std::string_view hex) {
  Spake2::Scalar s{};
  const Bytes b = unhex(hex);
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

TEST(Spake2, MatchesTheKnownAnswers) {
  auto vectors = tools::read_vectors(QM_TESTDATA_DIR "/spake2-ed25519.txt");
  // With an empty vector file the loop would pass without checking anything.
  ASSERT_GE(vectors.size(), 2u);
  for (auto& v : vectors) {
    const Bytes id_a = unhex(v["identity_a"]), id_b = unhex(v["identity_b"]);
    const ByteView password = as_bytes(v["password"]);
    auto a = Spake2::start_with_scalar(Spake2::Side::A, password, id_a, id_b,
                                       scalar_of(v["scalar_a_le"]));
    auto b = Spake2::start_with_scalar(Spake2::Side::B, password, id_a, id_b,
                                       scalar_of(v["scalar_b_le"]));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Bytes(a->message().begin(), a->message().end()), unhex(v["message_a"]));
    EXPECT_EQ(Bytes(b->message().begin(), b->message().end()), unhex(v["message_b"]));
    auto secret_a = a->finish(b->message());
    auto secret_b = b->finish(a->message());
    ASSERT_TRUE(secret_a && secret_b);
    // Both secrets are compared with the recorded one, since two sides that share a mistake could
    // still agree with each other.
    EXPECT_EQ(*secret_a, unhex(v["secret"]));
    EXPECT_EQ(*secret_b, unhex(v["secret"]));
  }
}

TEST(Spake2, RefusesMalformedMessages) {
  const auto ids = pairing::identities();
  auto a = Spake2::start(Spake2::Side::A, as_bytes("K7PM3XQD"), ids.a, ids.b);
  auto b = Spake2::start(Spake2::Side::B, as_bytes("K7PM3XQD"), ids.a, ids.b);
  ASSERT_TRUE(a && b);
  const Bytes good(b->message().begin(), b->message().end());

  std::vector<std::pair<std::string, Bytes>> cases;
  cases.push_back({"short", Bytes(good.begin(), good.end() - 1)});
  Bytes longer = good;
  longer.push_back(0);
  cases.push_back({"long", longer});
  Bytes same_side = good;
  same_side[0] = 'A';
  cases.push_back({"same side", same_side});
  Bytes identity(33, 0);
  identity[0] = 'B', identity[1] = 1;  // the neutral element (0, 1)
  cases.push_back({"neutral element", identity});
  // A point of order 8 and the field prime itself (not canonical).
  Bytes small = unhex("42c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  cases.push_back({"small order", small});
  // The leading 42 is the letter B, so the side mark is right and the point itself has to be the
  // cause of refusal. The bytes from ed to 7f are 2^255 - 19 in little-endian order.
  Bytes non_canonical = unhex("42edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  cases.push_back({"non-canonical", non_canonical});
  Bytes reflected(a->message().begin(), a->message().end());
  reflected[0] = 'B';
  cases.push_back({"reflected", reflected});
  Bytes off_curve = good;
  off_curve[5] ^= 1;
  cases.push_back({"altered", off_curve});

  // The same object takes each message in turn, so a refusal must leave it usable; the last check
  // proves this by finishing with the good message.
  for (auto& [name, message] : cases) {
    auto secret = a->finish(message);
    // An altered point may still happen to be valid; it then simply gives another secret.
    if (name == "altered" && secret) continue;
    ASSERT_FALSE(secret) << name;
    EXPECT_EQ(secret.error().text(), "bad pairing message") << name;
  }
  EXPECT_TRUE(a->finish(good));
}

// Runs python3-spake2 as the other side and returns (its message, its secret or refusal).
struct PeerRun {
  std::string message;
  std::string outcome;
};

// The child prints its message, waits for one line of reply and then prints its outcome. The
// callback runs between the two reads with the decoded message, and what it returns is sent back
// as hex.
PeerRun run_python_peer(char side, const std::string& password,
                        const std::function<Bytes(ByteView)>& respond) {
  int to_child[2], from_child[2];
  EXPECT_EQ(pipe(to_child), 0);
  EXPECT_EQ(pipe(from_child), 0);
  const auto ids = pairing::identities();
  const std::string id_a = pairing::hex_encode(ids.a), id_b = pairing::hex_encode(ids.b);
  const std::string script = QM_SOURCE_DIR "/tests/protocol/spake2_peer.py";
  const std::string side_text(1, side);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    // The system interpreter, which has Debian's python3-spake2.
    execl("/usr/bin/python3", "python3", script.c_str(), side_text.c_str(), password.c_str(),
          id_a.c_str(), id_b.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; the status 127 then fails the exit check in the parent.
    _exit(127);
  }
  close(to_child[0]);
  // If this write end stayed open here, the reads below would not see end of file when the child
  // exits early.
  close(from_child[1]);
  FILE* out = fdopen(from_child[0], "r");
  FILE* in = fdopen(to_child[1], "w");
  char line[512] = {};
  PeerRun run;
  if (std::fgets(line, sizeof line, out)) run.message = line;
  while (!run.message.empty() && run.message.back() == '\n') run.message.pop_back();
  const Bytes reply = respond(unhex(run.message));
  std::fprintf(in, "%s\n", pairing::hex_encode(reply).c_str());
  // The stream is buffered: without the flush the child would wait for the reply while this side
  // waits for the outcome.
  std::fflush(in);
  if (std::fgets(line, sizeof line, out)) run.outcome = line;
  while (!run.outcome.empty() && run.outcome.back() == '\n') run.outcome.pop_back();
  std::fclose(in);
  std::fclose(out);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return run;
}

TEST(Spake2, AgreesWithPythonSpake2AsEitherSide) {
  const auto ids = pairing::identities();
  for (const char peer_side : {'A', 'B'}) {
    for (const bool same_code : {true, false}) {
      SCOPED_TRACE(std::string(1, peer_side) + (same_code ? " same code" : " other code"));
      const auto our_side = peer_side == 'A' ? Spake2::Side::B : Spake2::Side::A;
      auto ours =
          Spake2::start(our_side, as_bytes(same_code ? "K7PM3XQD" : "K7PM3XQE"), ids.a, ids.b);
      ASSERT_TRUE(ours);
      // Remains a failure unless the callback runs and replaces it.
      Result<Bytes> our_secret = fail("not run");
      const PeerRun run = run_python_peer(peer_side, "K7PM3XQD", [&](ByteView theirs) {
        our_secret = ours->finish(theirs);
        return Bytes(ours->message().begin(), ours->message().end());
      });
      // This is 33 bytes in hex: one for the side and 32 for the point.
      ASSERT_EQ(run.message.size(), 66u) << run.message;
      ASSERT_TRUE(our_secret) << our_secret.error().text();
      ASSERT_EQ(run.outcome.size(), 64u) << run.outcome;
      EXPECT_EQ(run.outcome == pairing::hex_encode(*our_secret), same_code);
    }
  }
}

}  // namespace
}  // namespace qm::secure
