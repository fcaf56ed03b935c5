/*
 * Builds five network namespaces with the ip and nft tools, joins them into a chain with veth
 * pairs and lets tests run code or commands in them. The constructor works in order: namespaces,
 * links and addresses, default routes, forwarding, then packet filters. These commands go through
 * step(), which runs nothing more after the first failure and keeps the failed command for why();
 * the destructor deletes the namespaces made by then.
 */
#include "tools/routed_nets.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "tools/netns.hpp"

namespace qm::testing {
namespace {

// Tells apart several objects in one process, as the process id in the names tells apart
// processes.
std::atomic<int> made{0};

// Indexed by Place, so the order must follow the enum. In process 4321 the first object's viewer
// is qm4321r0v.
const char* const SUFFIX[RoutedNets::PLACES] = {"v", "vr", "m", "ar", "a"};

// A home router: `home` inside, `world` outside.
std::string router_rules() {
  // This text ends up inside single quotes as printf's format, so it must hold no single quote,
  // percent sign or backslash.
  return "table ip qm {\n"
         "  chain post {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n"
         "    oifname \"world\" masquerade\n"
         "  }\n"
         "  chain forward {\n"
         "    type filter hook forward priority filter; policy drop;\n"
         "    iifname \"home\" accept\n"
         "    ct state established,related accept\n"
         "  }\n"
         // Unsolicited packets to the router itself die here, before connection tracking
         // confirms an entry for them: an early punch from the other side would otherwise
         // hold the tuple and masquerade would give the inside host's flow another port.
         "  chain input {\n"
         "    type filter hook input priority filter; policy drop;\n"
         "    iifname \"lo\" accept\n"
         "    ct state established,related accept\n"
         "  }\n"
         "}\n";
}

std::string middle_rules() {
  // The loss chain starts empty, so UDP passes until set_loss() fills it. It hangs off the forward
  // hook, which datagrams addressed to the middle itself don't reach.
  return "table ip qm {\n"
         "  chain loss {\n"
         "  }\n"
         "  chain forward {\n"
         "    type filter hook forward priority filter; policy accept;\n"
         "    meta l4proto udp jump loss\n"
         "  }\n"
         "}\n";
}

}  // namespace

std::string RoutedNets::public_address(Place router) {
  return router == ViewerRouter ? "10.77.2.1" : "10.77.3.1";
}

std::string RoutedNets::inside_address(Place computer) {
  return computer == Viewer ? "10.77.1.2" : "10.77.4.2";
}

bool RoutedNets::step(const std::string& command) {
  if (!why_.empty()) return false;
  if (run_quietly(command) != 0) why_ = "couldn't make the test's networks (" + command + ")";
  return why_.empty();
}

RoutedNets::RoutedNets() {
  if (geteuid() != 0) {
    why_ = "network namespaces need root";
    return;
  }
  if (run_quietly("command -v nft") != 0) {
    why_ = "nft (nftables) is not installed";
    return;
  }
  const std::string stem = "qm" + std::to_string(getpid()) + "r" + std::to_string(made++);
  for (int place = 0; place < PLACES; ++place) {
    if (!step("ip netns add " + stem + SUFFIX[place])) return;
    // Recorded only once it exists, so the destructor never deletes a namespace this object didn't
    // make.
    names_[place] = stem + SUFFIX[place];
  }
  struct Link {
    Place a;
    const char* a_device;
    const char* a_address;
    Place b;
    const char* b_device;
    const char* b_address;
  };
  const Link links[] = {
      {Viewer, "uplink", "10.77.1.2/24", ViewerRouter, "home", "10.77.1.1/24"},
      {ViewerRouter, "world", "10.77.2.1/24", Middle, "west", "10.77.2.2/24"},
      {Middle, "east", "10.77.3.2/24", AgentRouter, "world", "10.77.3.1/24"},
      {AgentRouter, "home", "10.77.4.1/24", Agent, "uplink", "10.77.4.2/24"},
  };
  for (int place = 0; place < PLACES; ++place) {
    if (!step("ip -n " + names_[place] + " link set lo up")) return;
  }
  // Both ends are created straight in their namespaces, so device names such as world and home can
  // repeat without a clash.
  for (const Link& link : links) {
    const std::string a = "ip -n " + names_[link.a] + " ";
    const std::string b = "ip -n " + names_[link.b] + " ";
    if (!step("ip link add " + std::string(link.a_device) + " netns " + names_[link.a] +
              " type veth peer name " + link.b_device + " netns " + names_[link.b]) ||
        !step(a + "addr add " + link.a_address + " dev " + link.a_device) ||
        !step(b + "addr add " + link.b_address + " dev " + link.b_device) ||
        !step(a + "link set " + link.a_device + " up") ||
        !step(b + "link set " + link.b_device + " up")) {
      return;
    }
  }
  // The middle needs no default route: it touches both outside networks, and masquerade hides the
  // home ones from it.
  const std::pair<Place, const char*> routes[] = {
      {Viewer, "10.77.1.1"},
      {ViewerRouter, "10.77.2.2"},
      {AgentRouter, "10.77.3.2"},
      {Agent, "10.77.4.1"},
  };
  for (const auto& [place, via] : routes) {
    if (!step("ip -n " + names_[place] + " route add default via " + via)) return;
  }
  for (Place place : {ViewerRouter, Middle, AgentRouter}) {
    if (!step("ip netns exec " + names_[place] + " sysctl -qw net.ipv4.ip_forward=1")) return;
  }
  for (Place place : {ViewerRouter, AgentRouter}) {
    if (!step("printf '" + router_rules() + "' | ip netns exec " + names_[place] + " nft -f -"))
      return;
  }
  step("printf '" + middle_rules() + "' | ip netns exec " + names_[Middle] + " nft -f -");
}

RoutedNets::~RoutedNets() {
  for (const std::string& name : names_)
    if (!name.empty()) run_quietly("ip netns delete " + name);
}

bool RoutedNets::set_loss(int percent) {
  std::string rules = "flush chain ip qm loss";
  // numgen gives 0 to 99, so 25 drops on average 25 of 100 datagrams each way; zero or less leaves
  // the chain empty. Flush and add go in one nft call, so no moment without loss opens between
  // them.
  if (percent > 0) {
    rules += "; add rule ip qm loss numgen random mod 100 < " + std::to_string(percent) + " drop";
  }
  return run_quietly("ip netns exec " + names_[Middle] + " nft '" + rules + "'") == 0;
}

void RoutedNets::run(Place place, const std::function<void()>& body) const {
  run_in_netns(names_[place], body);
}

int RoutedNets::shell(Place place, const std::string& command) const {
  return std::system(("ip netns exec " + names_[place] + " " + command).c_str());
}

std::vector<std::string> RoutedNets::command(Place place, std::vector<std::string> args) const {
  // Kept as separate words, so arguments with spaces need no quoting.
  std::vector<std::string> full{"ip", "netns", "exec", names_[place]};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

}  // namespace qm::testing
