/*
 * Sets up a direct path by passing candidates from side 0 to side 1 and the answer back, then
 * attaches a loopback TCP socket to each end. A step that fails puts its reason in `why` and
 * returns with both sockets unset. Two helpers add a random drop rule inside a namespace and read
 * its counter.
 */
#include "tools/lossy_path.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "client/relay/runtime.hpp"

namespace qm::testing {

using namespace std::chrono_literals;

LossyPath meet_across(const NetnsPair& link, bool spares) {
  LossyPath path;
  // The runtime's threads must start out here, on the host: threads made inside a
  // namespace would bind the local ends there.
  (void)relay::runtime();
  const direct::StunServer none{"127.0.0.1", 9};
  direct::Limits limits;
  limits.stun_rounds = 0;
  limits.spares = spares;
  std::optional<direct::Offer> offer;
  // run() returns after the body has ended, so the body can safely fill locals by reference.
  link.run(0, [&] {
    auto gathered = direct::gather_candidates(none, limits);
    if (gathered) offer.emplace(std::move(*gathered));
  });
  if (!offer || offer->candidates.empty()) {
    path.why = "no candidate in the viewer's namespace";
    return path;
  }
  // Port 0 lets the system pick a free one. The listener exists before the answer is made because
  // the answer is given its port.
  auto agent = net::Listener::bind("127.0.0.1", 0);
  if (!agent) {
    path.why = agent.error().text();
    return path;
  }
  std::optional<direct::Answer> answered;
  std::string failed;
  link.run(1, [&] {
    auto a = direct::answer(offer->candidates, agent->port(), none, limits);
    if (a) {
      answered.emplace(std::move(*a));
    } else {
      failed = a.error().text();
    }
  });
  if (!answered) {
    path.why = "the agent's answer: " + failed;
    return path;
  }
  path.meeting.emplace(std::move(answered->meeting));
  auto local = std::move(*offer).connect(answered->candidates);
  if (!local) {
    path.why = "connecting: " + local.error().text();
    return path;
  }
  auto near = net::Socket::connect("127.0.0.1", local->port(), 2s);
  // The agent learns of the stream from its first bytes, and only then dials its end.
  std::uint8_t hello = 0;
  if (!near || !near->write_all(ByteView(&hello, 1))) {
    path.why = "the viewer's local end";
    return path;
  }
  // Reading the greeting byte here also keeps it out of the data a test later reads from `far`.
  auto far = agent->accept(10s);
  if (!far || !*far || !(*far)->read_some(std::span(&hello, 1))) {
    path.why = "the agent's local end";
    return path;
  }
  // Without this, TCP may hold back small writes until earlier ones are acknowledged, which would
  // distort timings.
  for (const net::Socket* socket : {&*near, &**far}) {
    const int on = 1;
    setsockopt(socket->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  path.near.emplace(std::move(*near));
  path.far.emplace(std::move(**far));
  return path;
}

// The rule draws a number from 0 to 99 and drops the datagram when it is below `percent`: 30 drops
// the draws 0 to 29, about 30 in 100. The quotes keep the shell from reading "<" as a redirection
// and ";" as the end of a command.
bool drop_udp(const NetnsPair& link, int side, int percent) {
  const std::string nft = "nft ";
  const std::string steps[] = {
      nft + "add table inet qmloss",
      nft + "'add chain inet qmloss input { type filter hook input priority 0; }'",
      nft + "add rule inet qmloss input meta l4proto udp numgen random mod 100 '<' " +
          std::to_string(percent) + " counter drop",
  };
  for (const std::string& step : steps) {
    if (link.shell(side, step + " >/dev/null 2>&1") != 0) return false;
  }
  return true;
}

double dropped_udp(const NetnsPair& link, int side) {
  const std::string command =
      "ip netns exec " + link.name(side) + " nft list chain inet qmloss input 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), pclose);
  if (!out) return 0;
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out.get())) text += buffer;
  // From "counter packets 12 bytes 3400" this skips the eight characters of "packets " and reads
  // 12. Without a rule to list, the result is 0.
  const auto at = text.find("packets ");
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + 8);
}

}  // namespace qm::testing
