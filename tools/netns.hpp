#pragma once

// Two network namespaces of a test's own joined by a veth pair, so that multicast, broadcast
// and the addresses a test needs never touch the host's interfaces. Needs root (`ip netns`).

#include <functional>
#include <string>

namespace qm::testing {

// Runs `body` on a new thread that entered the named namespace (`ip netns`), and waits for it.
void run_in_netns(const std::string& name, const std::function<void()>& body);
// Runs a shell command with its output thrown away; its exit status.
int run_quietly(const std::string& command);

class NetnsPair {
 public:
  // Side 0 gets <net>.1/24 on `qmv0`, side 1 <net>.2/24 on `qmv1`, each with broadcast, `lo`
  // up and a default route through its veth end (for 255.255.255.255). `net` is like
  // "10.231.7". On failure `ready()` is false and `why()` says why.
  explicit NetnsPair(std::string net = "10.231.7");
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // The address of side 0 or 1, "10.231.7.1".
  std::string address(int side) const;
  std::string name(int side) const { return names_[side]; }
  std::string device(int side) const { return side == 0 ? "qmv0" : "qmv1"; }

  // Runs `body` on a new thread that entered the side's namespace, and waits for it.
  void run(int side, const std::function<void()>& body) const;
  // Runs a shell command inside the side's namespace; its exit status.
  int shell(int side, const std::string& command) const;

 private:
  std::string net_;
  std::string names_[2];
  std::string why_;
};

}  // namespace qm::testing
