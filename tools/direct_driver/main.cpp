// quillmere-direct-driver ROLE [--stun HOST:PORT] [--relay URL --ca FILE] [--code CODE]
// [--bytes N [--piece P]]: one end of the direct path's end-to-end runs, started inside a network
// namespace and spoken to by lines on standard input and output. Every command gets one line.
//
// Sessions through the relay, then the direct path:
//   agent    the real agent in demo mode, outside access on; prints "code {room}-{code}".
//            inputs: "inputs N"; peers: the viewer port's TCP peers; "outside off"; rebuilt
//   viewer   pairs through the relay with --code and connects; "wait relayed", "wait direct"
//            ("direct MS": from relayed to direct), "frames N" (waits for N more), "input",
//            "wait ended" (the session left the direct path), rebuilt
// The direct path alone, the candidates passed on by the caller:
//   offer    prints "candidates ...", takes "theirs ...", connects and exchanges --bytes
//            (in writes of --piece bytes 10 ms apart when given)
//   answer   takes "theirs ...", answers with "candidates ...", exchanges --bytes
//   Both print "done {received} ok|bad {peer} {ms}" and then "rebuilt {bytes} {shards}
//   {single}" (repair::rebuilt()).
//   The offer's bytes come from seed 1, the answer's from seed 2. Both stay until "quit" or
//   the end of their input.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "agent/outside.hpp"
#include "agent/session/sessions.hpp"
#include "client/connection/connection.hpp"
#include "client/connection/pair.hpp"
#include "client/direct/direct.hpp"
#include "client/direct/mover.hpp"
#include "client/relay/relay.hpp"
#include "client/repair/repair.hpp"
#include "platform/net/socket.hpp"
#include "tools/eventually.hpp"
#include "tools/pattern_exchange.hpp"
#include "tools/scratch_folder.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::testing::eventually;

// Flushes after each line, since output to a pipe is held back in a buffer and the caller would
// wait for an answer that had not left yet.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Both the sessions' "rebuilt" command and the end of report_exchange() use this, so the two print
// the same format.
std::string rebuilt_line() {
  const qm::repair::Rebuilt rebuilt = qm::repair::rebuilt();
  return "rebuilt " + std::to_string(rebuilt.bytes) + " " + std::to_string(rebuilt.shards) + " " +
         std::to_string(rebuilt.single);
}

// Measured on the steady clock, so setting the computer's time during a run cannot distort it.
long ms_since(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct Options {
  std::string role;
  // Stays in use unless --stun replaces it.
  qm::direct::StunServer stun{"127.0.0.1", 9};
  std::string code;
  std::size_t bytes = 0;
  std::size_t piece = 0;
};

// ---- Sessions ----

int agent_role(const Options& options) {
  // Declared before the agent, so it is destroyed after it: the agent's folder has to outlast the
  // agent.
  qm::testing::ScratchFolder folder;
  qm::agent::Options agent_options;
  agent_options.folder = folder.path();
  agent_options.name = "Shared";
  agent_options.ip = "127.0.0.1";
  agent_options.port = 0;
  agent_options.advertise = false;
  agent_options.demo = true;
  qm::session::Sharing sharing = qm::session::sharing_services(true);
  qm::agent::Services services = std::move(sharing.services);
  services.warm_up = [] {};
  // The agent's reports go to standard error because standard output carries only answers the
  // caller reads line by line. The length is passed along since a string_view need not end in a
  // null.
  services.report = [](std::string_view line) {
    std::fprintf(stderr, "agent: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  // Has to be set before start(), which takes the services over by move.
  services.direct = qm::agent::direct_paths(options.stun);
  auto started = qm::agent::Agent::start(agent_options, std::move(services));
  if (!started) {
    say("error " + started.error().text());
    return 1;
  }
  std::shared_ptr<qm::agent::Agent> agent = std::move(*started);
  std::optional<std::string> code;
  // Neither failure ends the role: the error line takes the place of the code line and the command
  // loop still runs, so the caller must send "quit" or close the input in both cases. The last
  // branch may read the code because eventually() returned true only after the lambda had stored
  // one.
  if (auto on = agent->set_outside_allowed(true); !on) {
    say("error " + on.error().text());
  } else if (!eventually([&] { return (code = agent->outside_code()).has_value(); }, 30s)) {
    say("error the relay named no room");
  } else {
    say("code " + *code);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "inputs") {
      say("inputs " + std::to_string(agent->demo_inputs().size()));
    } else if (line == "peers") {
      // With no peers the answer is the bare word "peers"; otherwise each address follows after a
      // space.
      std::string peers = "peers";
      for (const std::string& peer : qm::testing::tcp_peers(agent->port())) peers += " " + peer;
      say(peers);
    } else if (line == "outside off") {
      auto off = agent->set_outside_allowed(false);
      say(off ? "ok" : "error " + off.error().text());
    } else if (line == "rebuilt") {
      say(rebuilt_line());
    } else {
      say("error unknown command " + line);
    }
  }
  agent->stop();
  return 0;
}

// Short pauses, so that several tries fit into the 30 and 45 seconds the viewer's wait commands
// allow. Pairing and the session both get them; a timing not set here keeps its default.
qm::connection::Timings quick() {
  qm::connection::Timings t;
  t.lan_connect = 300ms;
  t.lan_connect_with_relay = 300ms;
  t.retry = 100ms;
  t.pause_step = 50ms;
  t.direct_pauses = {1s, 1s, 1s};
  return t;
}

// The viewer's side of a session: frames counted and acknowledged as they come.
class Watcher {
 public:
  // Keeps a reference to the connection and reads it from its own thread, so the connection must
  // outlive the watcher. In viewer_role() the watcher is declared second and therefore goes first.
  explicit Watcher(qm::connection::Connection& viewer)
      : viewer_(viewer), thread_([this] { watch(); }) {}
  // The thread sees the flag on its next pass, after a sleep of 5 ms, and the join makes sure it
  // no longer touches the members when they go.
  ~Watcher() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t frames() const { return frames_; }
  // The first time the session was seen relayed; later changes leave it as it is. The state is
  // sampled about every 5 ms, so a shorter spell can go unnoticed.
  std::optional<Clock::time_point> relayed_at() {
    std::lock_guard lock(lock_);
    return relayed_at_;
  }
  std::optional<Clock::time_point> direct_at() {
    std::lock_guard lock(lock_);
    return direct_at_;
  }
  // The state at the latest look, which can go back to false, unlike direct_at(), which keeps the
  // first time.
  bool on_direct() const { return on_direct_; }

 private:
  void watch() {
    while (!stop_) {
      std::vector<qm::connection::Update> taken;
      bool connected = false;
      bool relayed = false;
      bool direct = false;
      {
        // Under the session's own mutex the state is only copied out; the counting and the
        // acknowledgement come after it is released, so the session is not held up by them.
        std::scoped_lock lock(viewer_.guarded().mutex);
        auto& shared = viewer_.guarded().shared;
        // Leaves an empty list behind, so no update is counted twice.
        taken = std::exchange(shared.updates, {});
        connected = shared.status == qm::connection::Status::Connected;
        relayed = connected && shared.relayed;
        direct = connected && shared.direct;
      }
      {
        std::lock_guard lock(lock_);
        if (relayed && !relayed_at_) relayed_at_ = Clock::now();
        if (direct && !direct_at_) direct_at_ = Clock::now();
      }
      // Set after direct_at_ has been stored: "wait direct" reads the time without checking it as
      // soon as this flag is true, and would find it empty if the order were reversed.
      on_direct_ = direct;
      if (!taken.empty()) {
        // One acknowledgement goes out for the whole batch, with the last number in it: updates 4,
        // 5 and 6 taken together add 3 to the count and send a single Ack of 6.
        frames_ += taken.size();
        viewer_.send(qm::ViewerMessage::Ack{taken.back().seq});
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  qm::connection::Connection& viewer_;
  std::mutex lock_;
  std::optional<Clock::time_point> relayed_at_;
  std::optional<Clock::time_point> direct_at_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<bool> on_direct_{false};
  std::atomic<bool> stop_{false};
  // Declared last because members are initialised in order of declaration: the thread starts at
  // once and uses all the others.
  std::thread thread_;
};

int viewer_role(const Options& options) {
  // Splits at the first dash, so "r7-1234" gives room "r7" and code "1234"; a further dash would
  // stay in the code.
  const std::size_t dash = options.code.find('-');
  if (dash == std::string::npos) {
    say("error --code takes {room}-{code}");
    return 1;
  }
  qm::connection::Services services = qm::connection::Services::standard();
  services.direct = qm::direct::mover(options.stun);
  services.sound = []() -> qm::Result<std::unique_ptr<qm::connection::SoundPlayer>> {
    return qm::fail("no speakers here");
  };
  // Pairing only borrows the relay from the services, so they may be moved into the connection
  // only after this call has returned.
  auto paired = qm::connection::pair(
      qm::connection::PairTarget{qm::connection::PairTarget::Relay{options.code.substr(0, dash)}},
      options.code.substr(dash + 1), "Desk", [](const std::string&) {}, services.relay.get(),
      quick());
  if (!paired) {
    say("error " + paired.error().text());
    return 1;
  }
  say("paired");
  auto viewer = qm::connection::Connection::start(
      qm::SocketAddress(), paired->answer, paired->credential, [] {}, std::move(services), quick());
  Watcher watcher(viewer);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    // Looks at the remembered time, so it answers at once if the session was relayed earlier, even
    // when it has moved to the direct path since.
    if (line == "wait relayed") {
      say(eventually([&] { return watcher.relayed_at().has_value(); }, 30s) ? "relayed"
                                                                            : "timeout");
    } else if (line == "wait direct") {
      if (eventually([&] { return watcher.on_direct(); }, 45s)) {
        // The time between the first sight of each state: relayed at 2.0 s and direct at 3.5 s
        // gives "direct 1500". If the relayed state was never seen, direct_at stands in for it and
        // the answer is "direct 0".
        const auto took =
            *watcher.direct_at() - watcher.relayed_at().value_or(*watcher.direct_at());
        say("direct " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      } else {
        say("timeout");
      }
    } else if (line.starts_with("frames ")) {
      const std::uint64_t wanted = std::stoull(line.substr(7));
      // Counts from the moment of the command: with 120 frames so far, "frames 30" waits for 150.
      // The answer gives what really came, which can be more than asked for, or less after
      // "timeout".
      const std::uint64_t from = watcher.frames();
      const bool got = eventually([&] { return watcher.frames() - from >= wanted; }, 30s);
      say((got ? "frames " : "timeout ") + std::to_string(watcher.frames() - from));
    } else if (line == "input") {
      viewer.send(qm::ViewerMessage::Input{qm::InputEvent::MouseMove{0.5, 0.5}});
      say("sent");
    } else if (line == "wait ended") {
      // Holds at once if the session is not on the direct path, so it says something only after
      // "wait direct" has succeeded.
      say(eventually([&] { return !watcher.on_direct(); }, 30s) ? "ended" : "timeout");
    } else if (line == "rebuilt") {
      say(rebuilt_line());
    } else {
      say("error unknown command " + line);
    }
  }
  return 0;
}

// ---- The direct path alone ----

std::optional<std::vector<qm::SocketAddress>> read_theirs() {
  // Gives nothing both when the input ends and when the line starts with another word; the callers
  // then leave with 1 and print no line. The 6 skipped characters are the word "theirs" itself.
  std::string line;
  if (!std::getline(std::cin, line) || !line.starts_with("theirs")) return std::nullopt;
  return qm::testing::parse_address_words(line.substr(6));
}

// The two ends pass the seeds the other way round, 1 and 2 against 2 and 1, so each checks what it
// received against what the other should have sent. Both need the same --bytes, because the
// expected length comes from this end's own options.
void report_exchange(int fd, const Options& options, std::uint32_t own_seed,
                     std::uint32_t their_seed, const std::string& peer) {
  // The exchange blocks, within these limits.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The 60 seconds apply to each single read or write that waits, not to the whole exchange, so a
  // long transfer that keeps moving is not cut off.
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const auto start = Clock::now();
  const qm::Bytes sent = qm::testing::pattern(options.bytes, own_seed);
  qm::testing::Exchanged got = qm::testing::exchange(fd, sent, options.piece, 10ms);
  // Taken before the expected pattern is built and compared, which would otherwise count as
  // transfer time.
  const long took = ms_since(start);
  if (!got.error.empty()) std::fprintf(stderr, "exchange: %s\n", got.error.c_str());
  // Needs the exchange to end without an error and every byte to match; a short but otherwise
  // correct transfer is "bad".
  const bool exact =
      got.error.empty() && got.received == qm::testing::pattern(options.bytes, their_seed);
  say("done " + std::to_string(got.received.size()) + (exact ? " ok " : " bad ") + peer + " " +
      std::to_string(took));
  say(rebuilt_line());
  // Leaving now could take this end's last packets with it before the peer has them (a
  // lost end of stream, sent again by nobody): the caller says when both are done.
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
}

// The order is fixed by the caller, which carries the candidates across: ours are printed first,
// and only then are theirs read.
int offer_role(const Options& options) {
  auto offer = qm::direct::gather_candidates(options.stun);
  if (!offer) {
    say("error " + offer.error().text());
    return 1;
  }
  say("candidates " + qm::testing::address_words(offer->candidates));
  auto theirs = read_theirs();
  if (!theirs) return 1;
  // Uses the offer up; its candidates have been printed by now and nothing reads it afterwards.
  auto local = std::move(*offer).connect(*theirs);
  if (!local) {
    say("error " + local.error().text());
    return 1;
  }
  // The bytes enter the direct path through a TCP port on this computer. The local end stays in
  // scope until report_exchange() returns, so it is there for the whole exchange.
  auto socket = qm::net::Socket::connect("127.0.0.1", local->port(), 5s);
  if (!socket) {
    say("error connecting to the local end: " + socket.error().text());
    return 1;
  }
  report_exchange(socket->fd(), options, 1, 2, local->address_text());
  return 0;
}

int answer_role(const Options& options) {
  auto theirs = read_theirs();
  if (!theirs) return 1;
  // Bound before answer() is called, which needs the port to hand the incoming connection to. Port
  // 0 lets the system pick a free one.
  auto listener = qm::net::Listener::bind("127.0.0.1", 0);
  if (!listener) {
    say("error no viewer port: " + listener.error().text());
    return 1;
  }
  auto answer = qm::direct::answer(*theirs, listener->port(), options.stun);
  if (!answer) {
    say("error " + answer.error().text());
    return 1;
  }
  say("candidates " + qm::testing::address_words(answer->candidates));
  auto viewer = listener->accept(30s);
  // Two cases end here: accepting failed, or it succeeded without bringing a connection.
  if (!viewer || !*viewer) {
    say("error nobody came");
    return 1;
  }
  const auto from = (*viewer)->peer_address();
  report_exchange((*viewer)->fd(), options, 2, 1, from ? from->address_text() : "?");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc < 2) {
    std::fprintf(stderr, "usage: quillmere-direct-driver agent|viewer|offer|answer [options]\n");
    return 2;
  }
  options.role = argv[1];
  // Options come as a name and its value, hence the steps of two.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--stun") {
      const std::size_t colon = value.rfind(':');
      options.stun.host = value.substr(0, colon);
      options.stun.port = static_cast<std::uint16_t>(std::stoul(value.substr(colon + 1)));
    } else if (name == "--relay") {
      // Replaces a value already in the environment, and does so before the role starts any
      // thread, as changing the environment beside running threads is not safe.
      setenv(qm::relay::ADDRESS_VARIABLE, value.c_str(), 1);
    } else if (name == "--ca") {
      std::ifstream file(value);
      std::stringstream pem;
      pem << file.rdbuf();
      qm::relay::trust_for_tests(pem.str());
    } else if (name == "--code") {
      options.code = value;
    } else if (name == "--piece") {
      options.piece = std::stoull(value);
    } else if (name == "--bytes") {
      options.bytes = std::stoull(value);
    } else {
      std::fprintf(stderr, "Error: unknown option %s\n", name.c_str());
      return 2;
    }
  }
  // Roles return 0 or 1 for how the run went; 2 is kept for a wrong command line.
  if (options.role == "agent") return agent_role(options);
  if (options.role == "viewer") return viewer_role(options);
  if (options.role == "offer") return offer_role(options);
  if (options.role == "answer") return answer_role(options);
  std::fprintf(stderr, "Error: unknown role %s\n", options.role.c_str());
  return 2;
}
