// Finding nearby computers and watching memory.
//
// Multicast DNS, in two network namespaces joined by a veth pair (needs root; skipped with the
// reason otherwise):
// - BM_MdnsAnswer: a PTR query to the answer holding the PTR and SRV records, from another
//   namespace. Floor: BM_UdpRoundTrip, one datagram there and back on the same link.
// - BM_BrowserResolve: from starting a browser to the first computer listed.
// Memory watch, one look:
// - BM_MemoryWatchQuiet: no pressure, so only the pressure and meminfo files are read and
//   parsed. Floor: BM_ReadPressureFiles, the two files read raw.
// - BM_MemoryWatchUnderPressure: pressure reported, so every process of the real /proc is
//   read. Floor: BM_WalkProcStatus, a bare walk reading every /proc/<pid>/status.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/discovery/discovery.hpp"
#include "agent/memory/watch.hpp"
#include "platform/mdns/dns.hpp"
#include "tools/netns.hpp"

namespace {

using namespace std::chrono_literals;

// Call this inside link.run, since a socket belongs to the network namespace of the thread that
// makes it. The address stays zero, so it listens on all interfaces, and port 0 lets the system
// pick one.
int udp_socket(std::uint16_t port, bool reuse) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // This must come before bind, which is where the system checks whether the port may be shared.
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  // A failed socket call ends here too, as bind refuses the descriptor -1.
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) std::abort();
  return fd;
}

// Takes host and port in the computer's own byte order and converts both: 0x0ae71f01 is
// 0a.e7.1f.01, or 10.231.31.1.
sockaddr_in address(std::uint32_t host, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  out.sin_addr.s_addr = htonl(host);
  return out;
}

bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and an error (-1) both count as not readable.
  return poll(&p, 1, ms) > 0;
}

void BM_UdpRoundTrip(benchmark::State& state) {
  qm::testing::NetnsPair link("10.231.31");
  if (!link.ready()) return state.SkipWithError(link.why().c_str());
  // Both flags are declared before the thread that refers to them, and the thread is joined before
  // they go.
  std::atomic<bool> done{false};
  std::atomic<bool> listening{false};
  std::thread echo([&] {
    link.run(0, [&] {
      const int fd = udp_socket(7000, false);
      // Set only once the socket is bound. The client waits for it, as a datagram sent earlier
      // would find no listener and be lost.
      listening = true;
      std::uint8_t buffer[2048];
      while (!done) {
        // The short wait lets the thread notice `done` within about 50 ms. A plain blocking read
        // would never return once the client stops sending, and the join would hang.
        if (!wait_readable(fd, 50)) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0)
          sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                 length);
      }
      close(fd);
    });
  });
  while (!listening) std::this_thread::sleep_for(1ms);
  link.run(1, [&] {
    const int fd = udp_socket(0, false);
    const sockaddr_in to = address(0x0ae71f01, 7000);  // 10.231.31.1
    std::uint8_t packet[100] = {};
    std::uint8_t back[2048];
    for (auto _ : state) {
      sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      // This return leaves only the lambda, so the echo thread is still told to stop and joined
      // below.
      if (!wait_readable(fd, 1000)) return state.SkipWithError("no echo");
      benchmark::DoNotOptimize(recv(fd, back, sizeof back, 0));
    }
    close(fd);
  });
  done = true;
  echo.join();
}
// Wall-clock time, as a round trip is mostly waiting, which CPU time doesn't count.
BENCHMARK(BM_UdpRoundTrip)->UseRealTime();

void BM_MdnsAnswer(benchmark::State& state) {
  qm::testing::NetnsPair link("10.231.32");
  if (!link.ready()) return state.SkipWithError(link.why().c_str());
  // Held outside the lambda so that the advertisement is still there while the other namespace
  // asks. Being declared after the link, it is also destroyed before it.
  std::optional<qm::discovery::Advertisement> ad;
  link.run(0, [&] { ad = qm::discovery::advertise("bench01", "Bench", 47800).value(); });
  link.run(1, [&] {
    // Multicast DNS sends its answers to port 5353, so the asking socket has to be bound there,
    // sharing the port if need be.
    const int fd = udp_socket(5353, true);
    ip_mreqn group{};
    group.imr_multiaddr.s_addr = htonl(0xe00000fb);
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    qm::mdns::Message query;
    query.questions = {
        qm::mdns::Question{*qm::mdns::name_from("_quillmere._tcp.local."), qm::mdns::kTypePtr}};
    const qm::Bytes packet = qm::mdns::encode(query);
    const sockaddr_in to = address(0xe00000fb, 5353);
    std::uint8_t back[9000];
    for (auto _ : state) {
      sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
      bool answered = false;
      while (!answered) {
        // The 2 s start again with each datagram, so they limit the silence between datagrams and
        // not the whole wait.
        if (!wait_readable(fd, 2000)) return state.SkipWithError("no answer");
        const ssize_t n = recv(fd, back, sizeof back, 0);
        // A failed read returns -1, which would turn into a huge length. The max makes it an empty
        // view instead.
        auto m =
            qm::mdns::parse(qm::ByteView(back, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
        if (!m || !m->response) continue;  // our own query, looped back
        // Reset for each message, so a PTR record in one and an SRV record in the next don't count
        // as an answer. Within one message either section may hold them.
        bool ptr = false, srv = false;
        for (const auto* list : {&m->answers, &m->additional})
          for (const auto& r : *list) {
            ptr = ptr || r.type == qm::mdns::kTypePtr;
            srv = srv || r.type == qm::mdns::kTypeSrv;
          }
        answered = ptr && srv;
      }
    }
    close(fd);
  });
}
BENCHMARK(BM_MdnsAnswer)->UseRealTime();

void BM_BrowserResolve(benchmark::State& state) {
  qm::testing::NetnsPair link("10.231.33");
  if (!link.ready()) return state.SkipWithError(link.why().c_str());
  std::optional<qm::discovery::Advertisement> ad;
  link.run(0, [&] { ad = qm::discovery::advertise("bench02", "Bench", 47800).value(); });
  link.run(1, [&] {
    for (auto _ : state) {
      // A new browser for every iteration, so each search starts afresh. It is destroyed at the
      // end of the iteration, and stopping it is thus part of the figure.
      auto browser = qm::discovery::Browser::start([] {}).value();
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (browser->list().empty()) {
        if (std::chrono::steady_clock::now() > until) return state.SkipWithError("not found");
        // The list is polled and the callback left empty, so the figure can be late by about one
        // of these pauses.
        std::this_thread::sleep_for(100us);
      }
    }
  });
}
BENCHMARK(BM_BrowserResolve)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // Reads to the end without asking for the size, since files in /proc report a size of 0. A file
  // that can't be opened gives an empty string.
  out << in.rdbuf();
  return out.str();
}

// A /proc of two files: this computer's meminfo, and a pressure file without pressure.
class QuietProc {
 public:
  QuietProc() {
    std::string pattern = (std::filesystem::temp_directory_path() / "memory-bench-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so the path may only be taken from it
    // afterwards.
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    std::filesystem::create_directory(root_ / "pressure");
    // The stream is a temporary that closes at the end of the statement, so the file is fully
    // written before anyone reads it.
    std::ofstream(root_ / "pressure" / "memory")
        << "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
           "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
    // A copy taken once: every look then parses the same figures, however the memory of the
    // machine changes during the run.
    std::ofstream(root_ / "meminfo") << read_all("/proc/meminfo");
  }
  ~QuietProc() { std::filesystem::remove_all(root_); }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

void BM_ReadPressureFiles(benchmark::State& state) {
  QuietProc proc;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_all(proc.root() / "pressure" / "memory"));
    benchmark::DoNotOptimize(read_all(proc.root() / "meminfo"));
  }
}
BENCHMARK(BM_ReadPressureFiles);

void BM_MemoryWatchQuiet(benchmark::State& state) {
  QuietProc proc;
  // The folder is declared first and so outlives the kernel that reads from it.
  auto kernel = qm::memory::procfs(proc.root());
  // One object serves all iterations, so what a look leaves in it is there for the next, as in a
  // watch that keeps running.
  qm::memory::Watched watched;
  for (auto _ : state) {
    qm::memory::memory_watch(watched, *kernel, std::chrono::steady_clock::now());
    benchmark::DoNotOptimize(watched);
  }
}
BENCHMARK(BM_MemoryWatchQuiet);

// The real /proc, but under pressure whatever the machine says.
class Pressed final : public qm::memory::Kernel {
 public:
  // Only this answer is made up. Levels, sizes and processes come from the real kernel, so a look
  // costs what the processes of this machine make it cost.
  std::optional<std::uint32_t> pressure_level() override { return 4; }
  std::optional<std::uint32_t> memory_level() override { return real_->memory_level(); }
  std::optional<std::uint64_t> memory_size() override { return real_->memory_size(); }
  std::vector<std::uint32_t> pids(std::size_t limit) override { return real_->pids(limit); }
  std::optional<qm::memory::ProcessInfo> process(std::uint32_t pid) override {
    return real_->process(pid);
  }
  std::optional<std::uint64_t> start_of(std::uint32_t pid) override { return real_->start_of(pid); }
  // Refuses every time, so the made-up pressure can't lead to a hold on a real process of the
  // machine running the benchmark.
  qm::Result<std::unique_ptr<qm::memory::Held>> hold(std::uint32_t, std::uint64_t) override {
    return qm::fail("not here");
  }
  std::uint32_t uid() override { return real_->uid(); }
  std::uint32_t own_pid() override { return real_->own_pid(); }

 private:
  std::shared_ptr<qm::memory::Kernel> real_ = qm::memory::procfs();
};

void BM_WalkProcStatus(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    std::error_code ec;
    // With the error code, a /proc that can't be opened gives an empty walk rather than an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      // Process folders are named by their number, so the first character is enough: "1234" is
      // read, "self" and "meminfo" are passed over.
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;
      // A process that ended since it was listed adds 0 bytes, and the walk goes on.
      bytes += read_all(entry.path() / "status").size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_WalkProcStatus)->Unit(benchmark::kMicrosecond);

void BM_MemoryWatchUnderPressure(benchmark::State& state) {
  // Made before the loop, so opening the real kernel isn't timed, only the looks are.
  Pressed kernel;
  qm::memory::Watched watched;
  for (auto _ : state) {
    qm::memory::memory_watch(watched, kernel, std::chrono::steady_clock::now());
    benchmark::DoNotOptimize(watched);
  }
}
BENCHMARK(BM_MemoryWatchUnderPressure)->Unit(benchmark::kMicrosecond);

}  // namespace
