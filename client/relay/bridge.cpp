#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "client/relay/relay.hpp"

namespace qm::relay {
namespace {

using asio::ip::tcp;

// Both ends of one bridge; whichever direction ends first closes both.
struct Ends {
  std::shared_ptr<WebSocket> socket;
  tcp::socket stream;
  bool over = false;

  void finish() {
    over = true;
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_both, ignored);
    stream.close(ignored);
    socket->abort();
  }
};

// Binary messages go on to the TCP stream; text, ping and pong are not part of it.
asio::awaitable<void> relay_to_tcp(std::shared_ptr<Ends> ends) {
  while (!ends->over) {
    Result<std::optional<WebSocket::Message>> message = co_await ends->socket->receive();
    if (!message || !*message || ends->over) break;
    if ((*message)->text) continue;
    const std::string& data = (*message)->data;
    auto [error, written] =
        co_await asio::async_write(ends->stream, asio::buffer(data.data(), data.size()), use_tuple);
    (void)written;
    if (error) break;
  }
  if (!ends->over) ends->finish();
}

asio::awaitable<void> tcp_to_relay(std::shared_ptr<Ends> ends) {
  std::vector<std::uint8_t> buffer(128 * 1024);
  while (!ends->over) {
    auto [error, read] = co_await ends->stream.async_read_some(asio::buffer(buffer), use_tuple);
    if (error || read == 0 || ends->over) break;
    Result<void> sent = co_await ends->socket->send_binary(ByteView(buffer.data(), read));
    if (!sent) break;
  }
  if (!ends->over) {
    // The other side hears the end as a close message.
    ends->over = true;
    co_await ends->socket->close();
    ends->finish();
  }
}

// The pair of copy loops of one bridge.
asio::awaitable<void> relay_pump(std::shared_ptr<Ends> ends) {
  using namespace asio::experimental::awaitable_operators;
  co_await (relay_to_tcp(ends) && tcp_to_relay(ends));
}

}  // namespace

asio::awaitable<void> bridge_call(std::shared_ptr<WebSocket> socket, tcp::socket stream) {
  boost::system::error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  auto ends = std::make_shared<Ends>(Ends{std::move(socket), std::move(stream)});
  co_await relay_pump(ends);
}

}  // namespace qm::relay
