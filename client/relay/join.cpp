/*
 * Turns a room into a local TCP port that a viewer can connect to. join_relay checks the room,
 * opens the WebSocket and waits for the relay's go-ahead, and only then listens on loopback and
 * hands listener and socket to serve_join. That task takes one connection and passes both streams
 * to bridge_call. A failure after the opening aborts the WebSocket.
 */
#include "client/relay/deadline.hpp"
#include "client/relay/relay.hpp"

namespace qm::relay {

using asio::ip::tcp;

asio::awaitable<Result<Joined>> join_relay(std::string room, Limits limits) {
  // A room that can't be one is no computer's; nothing is sent for it.
  if (!valid_room(room)) co_return fail(std::string(NO_SUCH_COMPUTER_TEXT));
  QM_CO_TRY_ASSIGN(std::shared_ptr<WebSocket> socket,
                   co_await connect_relay("join/" + room, std::nullopt, limits));
  socket->set_limit(limits.control_message);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::string answer;
  {
    // On timeout the abort makes the pending receive() return without a message, so this wait
    // ends.
    Deadline deadline(executor, limits.ready, [socket] { socket->abort(); });
    Result<std::optional<WebSocket::Message>> first = co_await socket->receive();
    deadline.met();
    constexpr std::string_view READY = "ready ";
    // Timeout, closed stream, binary message and any other text all give the same error.
    if (deadline.passed() || !first || !*first || !(*first)->text ||
        !(*first)->data.starts_with(READY)) {
      socket->abort();
      co_return fail(std::string(NOT_ONLINE_TEXT));
    }
    answer = (*first)->data.substr(READY.size());
  }
  socket->set_limit(limits.bridge_message);

  auto listener = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code error;
  // Port 0 lets the system pick a free port, which local_endpoint() reads back below.
  const tcp::endpoint wanted(asio::ip::address_v4::loopback(), 0);
  listener->open(wanted.protocol(), error);
  if (!error) listener->bind(wanted, error);
  if (!error) listener->listen(1, error);
  tcp::endpoint local;
  if (!error) local = listener->local_endpoint(error);
  if (error) {
    socket->abort();
    co_return fail(error.message());
  }
  // Already listening, so a viewer that connects before this task runs waits in the backlog.
  asio::co_spawn(executor, serve_join(listener, socket, limits), asio::detached);
  co_return Joined{SocketAddress::v4({127, 0, 0, 1}, local.port()), std::move(answer)};
}

asio::awaitable<void> serve_join(std::shared_ptr<tcp::acceptor> listener,
                                 std::shared_ptr<WebSocket> socket, Limits limits) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Closing the listener makes the pending accept finish with an error.
  Deadline deadline(executor, limits.local_accept, [listener] {
    boost::system::error_code ignored;
    listener->close(ignored);
  });
  auto [error, stream] = co_await listener->async_accept(use_tuple);
  deadline.met();
  boost::system::error_code ignored;
  listener->close(ignored);
  if (error) {
    socket->abort();
    co_return;
  }
  co_await bridge_call(std::move(socket), std::move(stream));
}

}  // namespace qm::relay
