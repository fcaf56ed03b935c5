#pragma once

// Exact byte exchanges over one TCP connection for the direct path's end-to-end runs: each
// side sends a pattern made from its own seed, half-closes, and checks it got the other's.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/socket_address.hpp"

namespace qm::testing {

// `n` pseudo-random bytes, the same for the same seed.
Bytes pattern(std::size_t n, std::uint32_t seed);

// Writes all of `send` (in writes of `piece` bytes with `pause` between, or at once) and
// then half-closes, while reading until the other side's end; a blocking socket of the
// caller's. What arrived, or what failed.
struct Exchanged {
  Bytes received;
  std::string error;  // empty when both ways ended cleanly
};
Exchanged exchange(int fd, ByteView send, std::size_t piece = 0,
                   std::chrono::milliseconds pause = {});

// Addresses as one line of text, separated by spaces, and back (words that aren't an
// address are left out).
std::string address_words(const std::vector<SocketAddress>& addresses);
std::vector<SocketAddress> parse_address_words(const std::string& words);

// The peers of the established TCP connections to this local port, in this process's
// network namespace, as address texts.
std::vector<std::string> tcp_peers(std::uint16_t local_port);

}  // namespace qm::testing
