// Whether a demo agent gives memory back once its viewers leave. The agent runs in a process
// of its own (forked before any thread starts), so its figures hold only what the agent holds.
// Over loopback, rounds of viewers come and go:
//   large   15 sessions at once, each sending three messages near the message limit;
//   random  12 viewers connecting, sending messages of any size and hanging up at random
//           (sometimes in the middle of a message);
//   watch   12 ordinary viewers watching, acknowledging frames and reconnecting.
// One good viewer watches throughout. After each round the driver prints the agent's peak
// resident memory during the round, its resident memory once idle again, and the frames the
// good viewer got in the round. It fails when idle memory grows past twice the start or the
// good viewer stops getting frames.
//
//   memory_rounds [--quick] [--large N] [--random N] [--random-seconds S] [--watch-seconds S]
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "agent/session/sessions.hpp"
#include "bench/loopback_agent.hpp"
#include "platform/net/socket.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/secure/opening.hpp"
#include "protocol/viewer_message.hpp"

namespace qm::bench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "memory_rounds: %s\n", what.c_str());
  std::exit(2);
}

// ---- The agent's process ----

struct AgentAddress {
  std::uint16_t port = 0;
  char code[32] = {};
};

// Runs a demo agent with full sessions until the driver closes `control`, then stops it.
int serve_as_agent(int report, int control) {
  // The demo screen alternates its two scenes, so a watching viewer keeps getting frames.
  ::setenv("QUILLMERE_DEMO_SWITCH", "100", 1);
  TemporaryFolder folder;
  session::Sharing sharing = session::sharing_services(true);
  sharing.services.report = [](std::string_view) {};
  auto started = agent::Agent::start(loopback_demo_options(folder.path(), "Rounds"),
                                     std::move(sharing.services));
  if (!started) {
    std::fprintf(stderr, "memory_rounds: agent: %s\n", started.error().text().c_str());
    return 2;
  }
  std::shared_ptr<agent::Agent> agent = std::move(*started);
  AgentAddress address;
  address.port = agent->port();
  std::snprintf(address.code, sizeof address.code, "%s", agent->code().c_str());
  const bool told = ::write(report, &address, sizeof address) == sizeof address;
  char ignored;
  while (told && ::read(control, &ignored, 1) > 0) {
  }
  agent->stop();
  return told ? 0 : 2;
}

// The forked process: it ends without running the driver's exit handlers.
[[noreturn]] void run_agent(int report, int control) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::_Exit(serve_as_agent(report, control));
}

// ---- Figures of the agent's process ----

struct Figures {
  double rss_mb = 0;
  double peak_mb = 0;
  int threads = 0;
};

Figures figures_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Figures out;
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> out.rss_mb, out.rss_mb /= 1024;
    } else if (key == "VmHWM:") {
      status >> out.peak_mb, out.peak_mb /= 1024;
    } else if (key == "Threads:") {
      status >> out.threads;
    }
    status.ignore(1 << 20, '\n');
  }
  return out;
}

// Starts a new peak: the kernel's high-water mark is set back to the current resident size.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Resident memory once it has stopped falling: sessions end and free their buffers a little
// after their viewers hang up.
Figures idle_figures(pid_t pid) {
  Figures last = figures_of(pid);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(250ms);
    const Figures now = figures_of(pid);
    const bool settled = now.rss_mb > last.rss_mb - 0.5;
    last = now;
    // At least 3 s: the feed drops the picture sizes nobody asks for after 2 s.
    if (settled && i >= 11) break;
  }
  return last;
}

// ---- Viewers ----

// One viewer's connection. Its reader acknowledges frames while the viewer's own thread
// sends: the writer takes one message at a time.
struct Link {
  std::shared_ptr<net::Socket> socket;
  secure::SecureChannel channel;
  std::unique_ptr<std::mutex> writing = std::make_unique<std::mutex>();
};

std::optional<Link> greet(std::uint16_t port, const Credential& credential) {
  auto socket = net::Socket::connect("127.0.0.1", port, 5s);
  if (!socket) return std::nullopt;
  auto shared = std::make_shared<net::Socket>(std::move(*socket));
  net::Halves halves = net::split(shared);
  halves.reader->set_timeout(20s);
  halves.writer->set_timeout(20s);
  auto channel =
      secure::greet_with_credential(std::move(halves.reader), std::move(halves.writer), credential);
  if (!channel) return std::nullopt;  // refused while the agent was full: tried again later
  return Link{shared, std::move(*channel)};
}

Result<void> say(Link& link, const ViewerMessage& message) {
  std::string text;
  ViewerMessage::serialize(message, text);
  std::lock_guard lock(*link.writing);
  return link.channel.writer.send(as_bytes(text));
}

// Room for the JSON around a text that fills a message.
constexpr std::size_t FULL_TEXT = secure::MESSAGE_LIMIT - 256;

// Reads the agent's messages and acknowledges each frame at once; counts the frames.
void watch(Link& link, std::atomic<std::uint64_t>& frames) {
  while (true) {
    Result<Bytes> bytes = link.channel.reader.receive();
    if (!bytes) return;
    auto decoded = AgentMessage::decode(*bytes);
    if (!decoded) return;
    if (const auto* frame = std::get_if<AgentMessage::Frame>(&decoded->message.value)) {
      frames.fetch_add(1, std::memory_order_relaxed);
      if (!say(link, ViewerMessage::Ack{frame->header.seq})) return;
    }
  }
}

// The good viewer: connected throughout, watching at the default width.
class GoodViewer {
 public:
  GoodViewer(std::uint16_t port, const Credential& credential) {
    auto link = greet(port, credential);
    if (!link) die("the good viewer could not connect");
    link_.emplace(std::move(*link));
    thread_ = std::thread([this] { watch(*link_, frames_); });
  }
  ~GoodViewer() {
    link_->socket->shutdown();
    thread_.join();
  }
  std::uint64_t frames() const { return frames_.load(); }

 private:
  std::optional<Link> link_;
  std::atomic<std::uint64_t> frames_{0};
  std::thread thread_;
};

// 15 sessions at once, three full-size messages each, then a hang-up.
void large_round(std::uint16_t port, const Credential& credential) {
  std::vector<std::thread> viewers;
  for (int v = 0; v < 15; ++v) {
    viewers.emplace_back([&, v] {
      // The sessions of the round before may still be ending: the agent's hello shows that
      // this one was let in.
      std::optional<Link> link;
      for (int tries = 0; !link && tries < 100; ++tries) {
        link = greet(port, credential);
        if (link && !link->channel.reader.receive()) link.reset();
        if (!link) std::this_thread::sleep_for(100ms);
      }
      if (!link) die("a viewer of the large round could not connect");
      const std::string text(FULL_TEXT, static_cast<char>('a' + v % 26));
      for (int m = 0; m < 3; ++m) {
        const ViewerMessage message =
            m == 1 ? ViewerMessage{ViewerMessage::Clipboard{text}}
                   : ViewerMessage{ViewerMessage::Input{InputEvent{InputEvent::Text{text}}}};
        if (!say(*link, message)) break;
      }
      // Hanging up at once could cut off what is still on the way: the agent's first pulse
      // shows that it has read the message sent after them.
      if (say(*link, ViewerMessage::Pulse{})) {
        while (true) {
          Result<Bytes> bytes = link->channel.reader.receive();
          if (!bytes) break;
          auto decoded = AgentMessage::decode(*bytes);
          if (!decoded || std::holds_alternative<AgentMessage::Pulse>(decoded->message.value))
            break;
        }
      }
      link->socket->shutdown();
    });
  }
  for (auto& t : viewers) t.join();
}

// A size between 1 byte and the whole message, spread evenly over the orders of magnitude.
std::size_t any_size(std::mt19937_64& random) {
  std::uniform_real_distribution<double> exponent(0, std::log2(double(FULL_TEXT)));
  return static_cast<std::size_t>(std::exp2(exponent(random)));
}

// A text, a clipboard, a view or a mouse move, with texts of any size.
ViewerMessage any_message(std::mt19937_64& random) {
  switch (random() % 4) {
    case 0:
      return ViewerMessage::Input{InputEvent{InputEvent::Text{std::string(any_size(random), 'r')}}};
    case 1:
      return ViewerMessage::Clipboard{std::string(any_size(random), 'c')};
    case 2:
      return ViewerMessage::View{true, static_cast<std::uint32_t>(320 + random() % 2560),
                                 std::nullopt, random() % 2 == 0, false};
    default:
      return ViewerMessage::Input{InputEvent{InputEvent::MouseMove{0.5, 0.5}}};
  }
}

// `count` viewers that connect again and again until `until`. While each is connected its
// messages are read and its frames acknowledged beside `visit`, which then returns for the
// viewer to hang up.
template <class Visit>
void come_and_go(std::uint16_t port, const Credential& credential, int count,
                 SteadyClock::time_point until, std::uint64_t seed, const Visit& visit) {
  std::vector<std::thread> viewers;
  for (int v = 0; v < count; ++v) {
    viewers.emplace_back([&, v] {
      std::mt19937_64 random(seed * 100 + v);
      while (SteadyClock::now() < until) {
        std::optional<Link> link = greet(port, credential);
        if (!link) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        std::atomic<std::uint64_t> frames{0};
        std::thread reader([&] { watch(*link, frames); });
        visit(*link, random);
        link->socket->shutdown();
        reader.join();
      }
    });
  }
  for (auto& t : viewers) t.join();
}

// 12 viewers that connect, send and hang up at random until the round's time is up.
void random_round(std::uint16_t port, const Credential& credential, std::chrono::seconds length,
                  std::uint64_t seed) {
  come_and_go(port, credential, 12, SteadyClock::now() + length, seed,
              [](Link& link, std::mt19937_64& random) {
                // Now and then the hang-up comes in the middle of a message.
                std::optional<std::jthread> cutter;
                if (random() % 4 == 0) {
                  const auto after = std::chrono::milliseconds(random() % 400);
                  cutter.emplace([socket = link.socket, after] {
                    std::this_thread::sleep_for(after);
                    socket->shutdown();
                  });
                }
                const int messages = static_cast<int>(random() % 6);
                for (int m = 0; m < messages; ++m) {
                  if (!say(link, any_message(random))) break;
                  std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 500));
              });
}

// 12 ordinary viewers watching for a second or a few, then reconnecting.
void watch_round(std::uint16_t port, const Credential& credential, std::chrono::seconds length) {
  come_and_go(
      port, credential, 12, SteadyClock::now() + length, 70,
      [](Link& link, std::mt19937_64& random) {
        (void)say(link, ViewerMessage::View{true, 1280, std::nullopt, random() % 2 == 0, false});
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random() % 4000));
      });
}

struct Settings {
  int large = 6;
  int random = 3;
  std::chrono::seconds random_length{45};
  std::chrono::seconds watch_length{90};
};

Settings read_settings(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&] {
      if (i + 1 >= argc) die(arg + " needs a number");
      return std::atoi(argv[++i]);
    };
    if (arg == "--quick") {
      s = Settings{2, 1, 5s, 5s};
    } else if (arg == "--large") {
      s.large = number();
    } else if (arg == "--random") {
      s.random = number();
    } else if (arg == "--random-seconds") {
      s.random_length = std::chrono::seconds(number());
    } else if (arg == "--watch-seconds") {
      s.watch_length = std::chrono::seconds(number());
    } else {
      die("unknown argument " + arg);
    }
  }
  return s;
}

int run(int argc, char** argv) {
  const Settings settings = read_settings(argc, argv);
  int report[2], control[2];
  if (::pipe(report) != 0 || ::pipe(control) != 0) die("no pipes");
  const pid_t child = ::fork();
  if (child < 0) die("no fork");
  if (child == 0) {
    ::close(report[0]);
    ::close(control[1]);
    run_agent(report[1], control[0]);
  }
  ::close(report[1]);
  ::close(control[0]);
  AgentAddress address;
  if (::read(report[0], &address, sizeof address) != sizeof address) die("the agent did not start");

  Credential credential;
  {
    auto socket = net::Socket::connect("127.0.0.1", address.port, 5s);
    if (!socket) die("no connection to the agent");
    net::Halves halves = net::split(std::make_shared<net::Socket>(std::move(*socket)));
    auto paired = secure::pair_over_socket(std::move(halves.reader), std::move(halves.writer),
                                           address.code, "Rounds", [](const std::string&) {});
    if (!paired) die("pairing: " + paired.error().text());
    credential = paired->credential;
  }

  // peak: the agent's highest resident memory during the round; idle: once the round's
  // viewers have gone; threads: the agent's, once idle; frames: the good viewer's in the
  // round, and a second.
  std::printf("%-8s %3s %8s %10s %10s %8s %12s %8s\n", "round", "n", "seconds", "peak MB",
              "idle MB", "threads", "good frames", "per s");
  auto print = [&](const char* kind, int n, double seconds, const Figures& peak,
                   const Figures& idle, std::uint64_t frames) {
    std::printf("%-8s %3d %8.1f %10.1f %10.1f %8d %12llu %8.1f\n", kind, n, seconds, peak.peak_mb,
                idle.rss_mb, idle.threads, static_cast<unsigned long long>(frames),
                seconds > 0 ? static_cast<double>(frames) / seconds : 0.0);
    std::fflush(stdout);
  };
  const Figures before = idle_figures(child);
  print("none", 0, 0, before, before, 0);
  GoodViewer good(address.port, credential);
  std::this_thread::sleep_for(2s);
  const Figures start = idle_figures(child);
  print("start", 0, 0, start, start, good.frames());

  bool kept = true;
  auto round = [&](const char* kind, int n, auto&& body) {
    reset_peak(child);
    const std::uint64_t frames_before = good.frames();
    const auto began = SteadyClock::now();
    body();
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
    const std::uint64_t frames = good.frames() - frames_before;
    const Figures peak = figures_of(child);
    const Figures idle = idle_figures(child);
    print(kind, n, seconds, peak, idle, frames);
    if (idle.rss_mb > 2 * start.rss_mb || frames == 0) kept = false;
  };
  for (int n = 1; n <= settings.large; ++n) {
    round("large", n, [&] { large_round(address.port, credential); });
  }
  for (int n = 1; n <= settings.random; ++n) {
    round("random", n, [&] { random_round(address.port, credential, settings.random_length, n); });
  }
  round("watch", 1, [&] { watch_round(address.port, credential, settings.watch_length); });

  std::printf("%s: idle within twice the start (%.1f MB) and frames in every round\n",
              kept ? "kept" : "NOT KEPT", start.rss_mb);
  ::close(control[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return kept ? 0 : 1;
}

}  // namespace
}  // namespace qm::bench

int main(int argc, char** argv) {
  return qm::bench::run(argc, argv);
}
