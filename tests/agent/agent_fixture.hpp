#pragma once
// Helpers for tests of the agent: a clock moved by hand, a collector of the agent's report
// lines, and viewers that connect over loopback from an address of their choosing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "platform/net/socket.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/secure/opening.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::testing {

using namespace std::chrono_literals;

class ManualClock final : public agent::Clock {
 public:
  agent::TimePoint now() const override {
    return start_ + std::chrono::nanoseconds(offset_.load());
  }
  void advance(agent::Duration by) {
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
  }

 private:
  agent::TimePoint start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// Waits, polling, until `done` holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The agent's report lines.
class Reports {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(lock_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lock_);
    return lines_;
  }
  bool has(std::string_view text) {
    for (const std::string& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool wait_for(std::string_view text) {
    return eventually([&] { return has(text); });
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// A TCP connection to 127.0.0.1:port made from the loopback address `from`.
inline net::Socket connect_from(const std::string& from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    std::perror("connect_from");
    std::abort();
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return net::Socket(fd);
}

// Both halves of a fresh connection, with a read time-out so that no test waits for ever.
inline net::Halves viewer_halves(const std::string& from, std::uint16_t port) {
  net::Halves halves = net::split(std::make_shared<net::Socket>(connect_from(from, port)));
  halves.reader->set_timeout(30s);
  halves.writer->set_timeout(30s);
  return halves;
}

// A viewer pairing by code on a thread of its own; the check number arrives as it would on
// the viewer's screen.
class Pairing {
 public:
  Pairing(std::uint16_t port, std::string code, std::string name = "Desk",
          std::string from = "127.0.0.1") {
    result_ = std::async(std::launch::async, [=, this] {
      net::Halves halves = viewer_halves(from, port);
      return secure::pair_over_socket(std::move(halves.reader), std::move(halves.writer), code,
                                      name, [this](const std::string& number) {
                                        std::lock_guard lock(lock_);
                                        number_ = number;
                                      });
    });
  }
  std::string number() {
    eventually([&] {
      std::lock_guard lock(lock_);
      return !number_.empty();
    });
    std::lock_guard lock(lock_);
    return number_;
  }
  Result<secure::Paired> result() { return result_.get(); }

 private:
  std::mutex lock_;
  std::string number_;
  std::future<Result<secure::Paired>> result_;
};

// Comes back with a credential and reads the agent's first message, which must be Hello.
inline Result<secure::SecureChannel> come_back(std::uint16_t port, const Credential& credential,
                                               const std::string& from = "127.0.0.1") {
  net::Halves halves = viewer_halves(from, port);
  QM_TRY_ASSIGN(secure::SecureChannel channel,
                secure::greet_with_credential(std::move(halves.reader), std::move(halves.writer),
                                              credential));
  QM_TRY_ASSIGN(Bytes first, channel.reader.receive());
  QM_TRY_ASSIGN(AgentMessage::Decoded decoded, AgentMessage::decode(first));
  if (!std::holds_alternative<AgentMessage::Hello>(decoded.message.value)) {
    return fail("the first message was not Hello");
  }
  return channel;
}

// An agent on loopback, port chosen by the system, with a hand-moved clock and its reports
// collected.
struct AgentSetup {
  ScratchFolder folder;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Reports reports;

  agent::Options options(bool demo = false) {
    agent::Options o;
    o.folder = folder.path();
    o.name = "Shared";
    o.ip = "127.0.0.1";
    o.port = 0;
    o.advertise = false;
    o.demo = demo;
    return o;
  }
  agent::Services services() {
    agent::Services s;
    s.clock = clock;
    s.report = reports.sink();
    s.knock_poll = 5ms;
    s.warm_up = [] {};
    // Direct paths for real, but never through a STUN server outside.
    direct::Limits no_stun;
    no_stun.stun_rounds = 0;
    s.direct = agent::direct_paths({"127.0.0.1", 9}, no_stun);
    return s;
  }
  std::shared_ptr<agent::Agent> start(bool demo = false) {
    return start_with(options(demo), services());
  }
  std::shared_ptr<agent::Agent> start_with(agent::Options o, agent::Services s) {
    auto started = agent::Agent::start(std::move(o), std::move(s));
    if (!started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().text().c_str());
      std::abort();
    }
    return std::move(started).value();
  }
};

// Waits for a knock and answers it.
inline std::uint64_t wait_for_knock(agent::Agent& agent) {
  std::optional<agent::KnockShown> knock;
  eventually([&] { return (knock = agent.knocking()).has_value(); });
  return knock ? knock->id : 0;
}

}  // namespace qm::testing
