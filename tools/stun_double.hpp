#pragma once

// A STUN server of the tests' own on 127.0.0.1 and ::1, answering Binding Requests the way a
// test asks: correctly, with made-up bytes, repeated, or not at all.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/socket_address.hpp"

namespace qm::testing {

class StunDouble {
 public:
  // Makes the answers to one request (its bytes and its sender); none: silence.
  using Answerer = std::function<std::vector<Bytes>(ByteView request, const SocketAddress& from)>;

  explicit StunDouble(Answerer answerer = {});
  ~StunDouble();
  StunDouble(const StunDouble&) = delete;
  StunDouble& operator=(const StunDouble&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t requests() const { return requests_; }

  // A correct Binding Success Response to `request` naming `mapped`, with extra attributes
  // before the address when given.
  static Bytes success(ByteView request, const SocketAddress& mapped, ByteView before = {});

 private:
  void serve();
  Answerer answerer_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

}  // namespace qm::testing
