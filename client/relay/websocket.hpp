#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "client/relay/runtime.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::relay {

namespace beast = boost::beast;

// One open WebSocket to the relay, over TCP or TLS. One receive and one send may be in
// progress at once; everything runs on the strand of the task that opened it.
class WebSocket {
 public:
  using Plain = beast::websocket::stream<asio::ip::tcp::socket>;
  using Secure = beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>>;

  struct Message {
    bool text = false;
    std::string data;
  };

  explicit WebSocket(Plain stream) : stream_(std::move(stream)) {}
  explicit WebSocket(Secure stream) : stream_(std::move(stream)) {}
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next data message; none when the stream ended (a close from the other side, or
  // the connection gone), an error when receiving failed. Ping and pong frames are
  // answered and skipped. A message over the limit ends the WebSocket.
  asio::awaitable<Result<std::optional<Message>>> receive();
  asio::awaitable<Result<void>> send_text(std::string_view text);
  asio::awaitable<Result<void>> send_binary(ByteView bytes);
  // Sends a close message and waits for the answer; failures are of no interest.
  asio::awaitable<void> close();
  // Closes the TCP connection beneath at once: every operation in progress ends.
  void abort();

  void set_limit(std::size_t bytes);
  Plain* plain() { return std::get_if<Plain>(&stream_); }
  Secure* secure() { return std::get_if<Secure>(&stream_); }
  asio::ip::tcp::socket& tcp();

 private:
  std::variant<Plain, Secure> stream_;
  beast::flat_buffer buffer_;
};

}  // namespace qm::relay
