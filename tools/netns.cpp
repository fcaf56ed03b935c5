/*
 * Makes two network namespaces joined by a veth pair, runs code or shell commands inside either,
 * and deletes both at the end. The constructor does the whole setup with the `ip` tool and stops
 * at the first failing step, leaving the reason in `why_`.
 */
#include "tools/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace qm::testing {
namespace {

// Together with the process id this keeps names apart: the first pair of process 4711 is qm4711n0a
// and qm4711n0b.
std::atomic<int> made{0};

}  // namespace

int run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

void run_in_netns(const std::string& name, const std::function<void()>& body) {
  // setns moves just the calling thread, so a short-lived thread enters the namespace and the
  // caller stays where it was. Failing to enter aborts, as the body would otherwise run in the
  // caller's network.
  std::thread thread([&] {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();
    close(fd);
    body();
  });
  thread.join();
}

NetnsPair::NetnsPair(std::string net) : net_(std::move(net)) {
  if (geteuid() != 0) {
    why_ = "network namespaces need root";
    return;
  }
  const std::string stem = "qm" + std::to_string(getpid()) + "n" + std::to_string(made++);
  names_[0] = stem + "a";
  names_[1] = stem + "b";
  const std::string steps[] = {
      "ip netns add " + names_[0],
      "ip netns add " + names_[1],
      "ip link add qmv0 netns " + names_[0] + " type veth peer name qmv1 netns " + names_[1],
  };
  for (const std::string& step : steps) {
    if (run_quietly(step) != 0) {
      why_ = "couldn't make the test's network namespaces (" + step + ")";
      return;
    }
  }
  for (int side = 0; side < 2; ++side) {
    const std::string dev = device(side);
    const std::string in = "ip -n " + names_[side] + " ";
    const std::string own[] = {
        in + "link set lo up",
        in + "addr add " + address(side) + "/24 brd + dev " + dev,
        in + "link set " + dev + " up",
        in + "route add default dev " + dev,
    };
    for (const std::string& step : own) {
      if (run_quietly(step) != 0) {
        why_ = "couldn't set up the test's network namespace (" + step + ")";
        return;
      }
    }
  }
}

NetnsPair::~NetnsPair() {
  // Names are set before the first step, so a half-finished setup is removed too; they are empty
  // when the constructor stopped for lack of root.
  for (const std::string& name : names_)
    if (!name.empty()) run_quietly("ip netns delete " + name);
}

std::string NetnsPair::address(int side) const {
  return net_ + (side == 0 ? ".1" : ".2");
}

void NetnsPair::run(int side, const std::function<void()>& body) const {
  run_in_netns(names_[side], body);
}

int NetnsPair::shell(int side, const std::string& command) const {
  return std::system(("ip netns exec " + names_[side] + " " + command).c_str());
}

}  // namespace qm::testing
