/*
 * Connects the agent's outside-access interfaces to the relay and direct-path clients. Each
 * factory returns a function that can be kept and called later; the small adapter classes own the
 * client object, so dropping the interface pointer destroys that object along with the adapter.
 */
#include "agent/outside.hpp"
#include "client/direct/direct.hpp"
#include "client/relay/relay.hpp"

namespace qm::agent {
namespace {

class RelayOutside final : public OutsideHost {
 public:
  explicit RelayOutside(relay::Host host) : host_(std::move(host)) {}
  std::optional<std::string> room() const override { return host_.room(); }

 private:
  relay::Host host_;
};

class DirectMeeting final : public Meeting {
 public:
  explicit DirectMeeting(direct::Meeting meeting) : meeting_(std::move(meeting)) {}
  bool is_over() const override { return meeting_.is_over(); }

 private:
  direct::Meeting meeting_;
};

}  // namespace

DirectAnswerer direct_paths(direct::StunServer stun, direct::Limits limits) {
  return [stun = std::move(stun), limits](const std::vector<SocketAddress>& theirs,
                                          std::uint16_t viewer_port) -> Result<DirectAnswer> {
    // A failed answer returns its error here, before any meeting is wrapped.
    QM_TRY_ASSIGN(direct::Answer answer, direct::answer(theirs, viewer_port, stun, limits));
    return DirectAnswer{std::make_unique<DirectMeeting>(std::move(answer.meeting)),
                        std::move(answer.candidates)};
  };
}

OutsideStarter relay_outside(std::function<void(std::string_view line)> report) {
  return [report = std::move(report)](const std::string& secret, const std::string& room,
                                      std::uint16_t viewer_port) {
    // `report` is passed without being moved from, so the starter can be called again after a host
    // is dropped.
    return std::unique_ptr<OutsideHost>(std::make_unique<RelayOutside>(
        relay::Host::start(secret, room, viewer_port, relay::Limits{}, report)));
  };
}

DirectAnswerer no_direct_paths() {
  return [](const std::vector<SocketAddress>&, std::uint16_t) -> Result<DirectAnswer> {
    return fail("this computer can't make direct paths yet");
  };
}

}  // namespace qm::agent
