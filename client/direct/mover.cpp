/*
 * Adapts gather_candidates and Offer to the connection's own interfaces. Each gather makes a new
 * offer with its own socket, using the STUN server and limits stored at the start.
 */
#include "client/direct/mover.hpp"

namespace qm::direct {
namespace {

class Offered final : public connection::DirectOffer {
 public:
  explicit Offered(Offer offer) : offer_(std::move(offer)) {}
  const std::vector<SocketAddress>& candidates() const override { return offer_.candidates; }
  // Offer::connect consumes the offer's socket, so this can be called only once per offer, even
  // though the signature allows more.
  Result<SocketAddress> connect(const std::vector<SocketAddress>& theirs) override {
    return std::move(offer_).connect(theirs);
  }

 private:
  Offer offer_;
};

class Mover final : public connection::DirectMover {
 public:
  Mover(StunServer stun, Limits limits) : stun_(std::move(stun)), limits_(limits) {}
  Result<std::unique_ptr<connection::DirectOffer>> gather() override {
    QM_TRY_ASSIGN(Offer offer, gather_candidates(stun_, limits_));
    return std::unique_ptr<connection::DirectOffer>(std::make_unique<Offered>(std::move(offer)));
  }

 private:
  StunServer stun_;
  Limits limits_;
};

}  // namespace

std::shared_ptr<connection::DirectMover> mover(StunServer stun, Limits limits) {
  return std::make_shared<Mover>(std::move(stun), limits);
}

}  // namespace qm::direct
