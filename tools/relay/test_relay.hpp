#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qm::testing {

// A relay of our own for tests and for trying two copies by hand: hosts register under
// "host/{id}?room={room}" with their secret as a bearer token and get "room {R}"; a
// "join/{room or id}" makes the relay announce "call {C}" to that host, and once the host
// opened "accept/{id}/{C}" the viewer hears "ready {id}" and binary messages are spliced
// both ways. Its own thread serves everything; the knobs below change what it does.
class TestRelay {
 public:
  struct Identity {
    std::string certificate;  // PEM, for wss://
    std::string private_key;
    std::string host = "localhost";  // the name in the address it gives
  };

  struct Request {
    std::string path;
    bool token = false;  // an Authorization header came with it
    std::chrono::steady_clock::time_point at;
  };

  // Listens on `listen`, an IP address (port 0: any free port). Made on a thread that
  // entered a network namespace, it listens there.
  explicit TestRelay(std::uint16_t port = 0, std::optional<Identity> tls = std::nullopt,
                     const std::string& listen = "127.0.0.1");
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // "ws://{listen}:{port}", or "wss://{host}:{port}" with an identity.
  std::string address() const;
  std::uint16_t port() const { return port_; }
  // Closes the listener and every connection.
  void stop();

  // ---- Knobs, read when a request or message comes ----
  // Answers every opening with this HTTP status instead (0: serves normally).
  void set_status(unsigned status);
  // Accepts every WebSocket and then never says a word (nor answers "ping").
  void set_silent(bool silent);
  // What a host hears right after registering, instead of "room {R}".
  void set_host_texts(std::optional<std::vector<std::string>> texts);
  // What a viewer hears first, instead of "ready {id}"; `binary` sends it as binary.
  void set_ready(std::optional<std::string> text, bool binary = false);
  // Cuts the stream toward viewers into messages of at most this many bytes (0: as is).
  void set_chunk(std::size_t bytes);
  // Puts a text, a ping and a pong before every binary message toward viewers.
  void set_chatter(bool on);
  // Sends this text to every registered host now.
  void tell_hosts(const std::string& text);
  // Ends every registration (the TCP connections close).
  void close_hosts();

  // ---- What happened ----
  std::vector<Request> requests();
  // The texts hosts sent, in order.
  std::vector<std::string> host_texts();
  std::size_t hosts();
  // Waits until `ready` holds.
  bool wait_for(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

  struct Impl;

 private:
  boost::asio::io_context context_;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::string host_;
  std::thread thread_;
};

}  // namespace qm::testing
