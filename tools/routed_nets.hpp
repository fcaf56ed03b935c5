#pragma once

// Two computers on two home networks joined through the internet, made of five network
// namespaces of a test's own:
//
//   viewer 10.77.1.2 -- 10.77.1.1 viewer router 10.77.2.1 -- 10.77.2.2 middle 10.77.3.2 --
//   10.77.3.1 agent router 10.77.4.1 -- 10.77.4.2 agent
//
// Each router translates its inside addresses to its outside one (nftables masquerade), lets
// in from outside only what answers a flow from inside, and drops unsolicited packets to
// itself, as home routers do. The middle forwards between the routers and holds the outside
// services (on `service_address()`); it drops a share of the UDP datagrams it forwards, never
// those to its own services. Needs root (`ip netns`, `nft`).

#include <functional>
#include <string>
#include <vector>

namespace qm::testing {

class RoutedNets {
 public:
  enum Place { Viewer = 0, ViewerRouter, Middle, AgentRouter, Agent, PLACES };

  // On failure `ready()` is false and `why()` says why.
  RoutedNets();
  ~RoutedNets();
  RoutedNets(const RoutedNets&) = delete;
  RoutedNets& operator=(const RoutedNets&) = delete;

  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& name(Place place) const { return names_[place]; }

  // The middle's address, where the outside services listen.
  static std::string service_address() { return "10.77.2.2"; }
  // A router's address on the outside: what the world sees of the computer behind it.
  static std::string public_address(Place router);
  // A computer's own address on its home network.
  static std::string inside_address(Place computer);

  // Drops this share of the UDP datagrams the middle forwards, both ways, from now on.
  bool set_loss(int percent);

  // Runs `body` on a new thread that entered the place's namespace, and waits for it.
  // Sockets made there stay in the namespace when used from other threads.
  void run(Place place, const std::function<void()>& body) const;
  // Runs a shell command inside the place's namespace; its exit status.
  int shell(Place place, const std::string& command) const;
  // `args` as a command line that runs inside the place's namespace.
  std::vector<std::string> command(Place place, std::vector<std::string> args) const;

 private:
  bool step(const std::string& command);

  std::string names_[PLACES];
  std::string why_;
};

}  // namespace qm::testing
