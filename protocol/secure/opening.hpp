#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/credential.hpp"
#include "protocol/pairing.hpp"
#include "protocol/result.hpp"
#include "protocol/secure/channel.hpp"
#include "protocol/secure/stream.hpp"

namespace qm::secure {

// The first byte of every native connection.
enum class ConnectionMode : std::uint8_t { Pair = 1, Known = 2, Visit = 3 };

// All of the agent's reads of one opening must be done this long after it began.
inline constexpr std::chrono::seconds OPENING_LIMIT{10};

// What the agent's side of the opening asks of the agent, beyond the pairing authority.
class Admission : public pairing::Authority {
 public:
  // Counts one attempt with the pairing code; a refusal ends the connection.
  virtual Result<void> allow_attempt() = 0;
  // The current pairing code.
  virtual std::string code() = 0;
  // Blocks until the owner lets the newcomer in (a new credential) or not (an error).
  virtual Result<Credential> wait_for_answer(std::string_view viewer_name, bool guest,
                                             std::string_view number) = 0;
};

// A pairing that succeeded, on the viewer.
struct Paired {
  Credential credential;
  SecureChannel channel;
};

// A viewer let in, on the agent: the channel and the viewer's credential id.
struct Admitted {
  SecureChannel channel;
  std::string credential_id;
};

// The Credential message the agent sends at the end of a pairing, and its reading by the viewer.
std::string write_credential(const Credential& credential);
Result<Credential> read_credential(ByteView message);

// The viewer pairs by the code its user typed. `on_number` receives the check number the
// agent's owner is asked to type.
Result<Paired> pair_over_socket(std::unique_ptr<ReadStream> reader,
                                std::unique_ptr<WriteStream> writer, std::string_view typed_code,
                                std::string_view viewer_name,
                                const std::function<void(const std::string&)>& on_number);

// The viewer opens a connection to a computer it paired with.
Result<SecureChannel> greet_with_credential(std::unique_ptr<ReadStream> reader,
                                            std::unique_ptr<WriteStream> writer,
                                            const Credential& credential);

// The agent's side. Every read falls under one deadline `limit` after the start, cleared on
// success; waiting for the owner is not a read and is not cut short. Any error closes both
// streams without writing anything more.
Result<Admitted> receive_viewer(std::unique_ptr<ReadStream> reader,
                                std::unique_ptr<WriteStream> writer, Admission& agent,
                                Clock::duration limit = OPENING_LIMIT);

}  // namespace qm::secure
