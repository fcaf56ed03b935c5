// Runs the agent's side of the opening on arbitrary bytes from a viewer. Whatever arrives,
// it must end with an error or an admission, never crash, and never write a byte unless
// the viewer's SPAKE2 message was valid (the reply then starts with the agent's message).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/secure/opening.hpp"
#include "protocol/secure/spake2.hpp"
#include "tests/fuzz/memory_stream.hpp"

namespace {

class Agent final : public qm::secure::Admission {
 public:
  qm::Result<void> allow_attempt() override { return {}; }
  std::string code() override { return "K7PM-3XQD"; }
  qm::Result<std::string> begin_visit() override { return std::string("GABC-DEFH"); }
  qm::Result<void> code_accepted(std::string_view) override { return {}; }
  std::optional<qm::pairing::Key> lookup(std::string_view id) override {
    if (id == "0123456789abcdef0123456789abcdef") return qm::pairing::Key{};
    return std::nullopt;
  }
  qm::Result<qm::Credential> wait_for_answer(std::string_view, bool, std::string_view) override {
    return qm::fail("refused");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Agent agent;
  qm::Bytes written;
  auto admitted =
      qm::secure::receive_viewer(std::make_unique<qm::fuzz::MemoryReader>(qm::ByteView(data, size)),
                                 std::make_unique<qm::fuzz::MemoryWriter>(written), agent);
  // Only the handshake of a known viewer, or a pairing after a valid SPAKE2 message, writes.
  if (!written.empty()) {
    if (size < 3) std::abort();
    const bool known = data[0] == 2;
    const bool pairing = (data[0] == 1 || data[0] == 3) && written.size() >= 35 &&
                         written[0] == 0 && written[1] == 33 && written[2] == 'B';
    if (!known && !pairing) std::abort();
  }
  // Without the owner's yes no pairing can succeed; a known viewer needs a handshake that
  // random bytes cannot authenticate.
  if (admitted) std::abort();
  return 0;
}
