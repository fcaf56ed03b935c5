#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/connection/services.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/credential.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"

namespace qm::connection {

inline constexpr std::string_view UNEXPECTED_TEXT = "That computer sent something unexpected";

// Where pairing reaches a computer.
struct PairTarget {
  struct Address {
    SocketAddress address;  // on the local network
  };
  struct Relay {
    std::string room;  // the part of an outside code that names the computer at the relay
  };
  std::variant<Address, Relay> value;
};

// A pairing that succeeded.
struct PairResult {
  Hello hello;
  Credential credential;
  std::optional<std::string> answer;  // the relay's answer value; none on the local network
};

// Pairs with a computer by the code its user typed (a pairing or a visit code), handing
// the check number to `on_number` while the computer's owner decides. Blocks for the whole
// pairing, up to about two minutes. Errors are sentences for the pairing dialog; a
// malformed code is refused before any connection is made. `relay` is needed only for a
// Relay target.
Result<PairResult> pair(const PairTarget& target, std::string_view code,
                        std::string_view viewer_name,
                        const std::function<void(const std::string&)>& on_number,
                        RelayJoiner* relay = nullptr, const Timings& timings = {});

}  // namespace qm::connection
