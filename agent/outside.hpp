#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/direct/direct.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"

namespace qm::agent {

// The running registration at the relay; dropping it ends the registration and every
// relayed call.
class OutsideHost {
 public:
  virtual ~OutsideHost() = default;
  // The room the relay named, none while it hasn't (again) since the last connection.
  virtual std::optional<std::string> room() const = 0;
};

// Registers at the relay with the secret, asking for the room, bridging calls to the
// viewer port.
using OutsideStarter = std::function<std::unique_ptr<OutsideHost>(
    const std::string& secret, const std::string& room, std::uint16_t viewer_port)>;
// The relay host of the relay client, its lines going to `report`.
OutsideStarter relay_outside(std::function<void(std::string_view line)> report);

// One answered direct-path offer; dropping it ends its task.
class Meeting {
 public:
  virtual ~Meeting() = default;
  virtual bool is_over() const = 0;
};

struct DirectAnswer {
  std::unique_ptr<Meeting> meeting;
  std::vector<SocketAddress> candidates;  // this computer's, for the viewer
};
using DirectAnswerer = std::function<Result<DirectAnswer>(const std::vector<SocketAddress>& theirs,
                                                          std::uint16_t viewer_port)>;
// Until this computer can make direct paths: every offer gets an error.
DirectAnswerer no_direct_paths();
// Real direct paths, meeting the viewer through this STUN server.
DirectAnswerer direct_paths(direct::StunServer stun = {}, direct::Limits limits = {});

// An answer costs a socket, STUN and seconds of punching: one live meeting per viewer (a
// new offer replaces it) and this many in all.
inline constexpr std::size_t MOST_MEETINGS = 16;

inline constexpr std::string_view OUTSIDE_OFF_TEXT = "other networks are switched off";

}  // namespace qm::agent
