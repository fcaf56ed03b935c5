#pragma once

// Shared pieces of the secure channel and opening tests: real sockets, and transports made
// by a real handshake in memory.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "platform/net/socket.hpp"
#include "protocol/secure/channel.hpp"
#include "protocol/secure/noise.hpp"

namespace qm::testing {

// Two connected sockets, shared so that a test can keep a handle beside the stream halves.
struct SocketPair {
  std::shared_ptr<net::Socket> a;
  std::shared_ptr<net::Socket> b;
};

inline SocketPair socket_pair() {
  auto pair = net::Socket::pair();
  EXPECT_TRUE(pair) << pair.error().text();
  return {std::make_shared<net::Socket>(std::move(pair->first)),
          std::make_shared<net::Socket>(std::move(pair->second))};
}

// Two loopback TCP sockets connected to each other.
inline SocketPair tcp_pair() {
  auto listener = net::Listener::bind("127.0.0.1", 0);
  EXPECT_TRUE(listener) << listener.error().text();
  auto client = net::Socket::connect("127.0.0.1", listener->port(), std::chrono::seconds(30));
  EXPECT_TRUE(client) << client.error().text();
  auto server = listener->accept(std::chrono::seconds(30));
  EXPECT_TRUE(server && server->has_value());
  return {std::make_shared<net::Socket>(std::move(client).value()),
          std::make_shared<net::Socket>(std::move(**server))};
}

// The transports of both ends after an in-memory handshake under `psk`.
struct Transports {
  std::shared_ptr<const secure::noise::Transport> initiator;
  std::shared_ptr<const secure::noise::Transport> responder;
};

inline Transports transports(const secure::noise::Key& psk = {}) {
  using secure::noise::Handshake;
  Handshake initiator(Handshake::Role::Initiator, psk);
  Handshake responder(Handshake::Role::Responder, psk);
  auto first = initiator.write_message({});
  EXPECT_TRUE(first && responder.read_message(*first));
  auto second = responder.write_message({});
  EXPECT_TRUE(second && initiator.read_message(*second));
  return {initiator.split(), responder.split()};
}

// A deadline far enough away that only a hang reaches it.
inline net::Clock::time_point soon() {
  return net::Clock::now() + std::chrono::seconds(60);
}

}  // namespace qm::testing
