/*
 * Gives plain and TLS WebSockets one set of operations by visiting the variant that holds the
 * stream. Errors come back as values: receive() separates an ended stream from a failed one, the
 * sends report every error, and close() and abort() drop theirs. abort() goes beneath both layers
 * to the TCP socket, which is how a deadline can end a receive in progress.
 */
#include "client/relay/websocket.hpp"

#include <boost/beast/websocket/ssl.hpp>

namespace qm::relay {
namespace {

namespace websocket = beast::websocket;

Error socket_error(const boost::system::error_code& error) {
  return fail(error.message());
}

// The last two codes are what operations see after a local abort(), so that too counts as an end,
// not a failure.
bool ended(const boost::system::error_code& error) {
  return error == websocket::error::closed || error == asio::error::eof ||
         error == asio::error::connection_reset || error == asio::error::operation_aborted ||
         error == asio::error::bad_descriptor;
}

}  // namespace

asio::awaitable<Result<std::optional<WebSocket::Message>>> WebSocket::receive() {
  // async_read appends to the buffer, so the previous message must go first.
  buffer_.clear();
  auto [error, size] = co_await std::visit(
      [this](auto& stream) { return stream.async_read(buffer_, use_tuple); }, stream_);
  if (error) {
    if (ended(error)) co_return std::optional<Message>();
    co_return socket_error(error);
  }
  Message message;
  message.text = std::visit([](auto& stream) { return stream.got_text(); }, stream_);
  // A flat_buffer keeps its bytes in one contiguous piece, so one copy takes the whole message.
  message.data.assign(static_cast<const char*>(buffer_.data().data()), size);
  co_return std::optional<Message>(std::move(message));
}

// The bytes are not copied here: the caller keeps them alive until the send has finished.
asio::awaitable<Result<void>> WebSocket::send_text(std::string_view text) {
  auto [error, size] = co_await std::visit(
      [text](auto& stream) {
        stream.text(true);
        return stream.async_write(asio::buffer(text.data(), text.size()), use_tuple);
      },
      stream_);
  (void)size;
  if (error) co_return socket_error(error);
  co_return Result<void>();
}

asio::awaitable<Result<void>> WebSocket::send_binary(ByteView bytes) {
  auto [error, size] = co_await std::visit(
      [bytes](auto& stream) {
        // The message type stays set on the stream, so each send sets its own.
        stream.binary(true);
        return stream.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
      },
      stream_);
  (void)size;
  if (error) co_return socket_error(error);
  co_return Result<void>();
}

asio::awaitable<void> WebSocket::close() {
  auto [error] = co_await std::visit(
      [](auto& stream) { return stream.async_close(websocket::close_code::normal, use_tuple); },
      stream_);
  (void)error;
}

// Errors are ignored, so calling this on an already closed socket does no harm.
void WebSocket::abort() {
  boost::system::error_code ignored;
  tcp().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp().close(ignored);
}

void WebSocket::set_limit(std::size_t bytes) {
  std::visit([bytes](auto& stream) { stream.read_message_max(bytes); }, stream_);
}

asio::ip::tcp::socket& WebSocket::tcp() {
  return std::visit(
      [](auto& stream) -> asio::ip::tcp::socket& { return beast::get_lowest_layer(stream); },
      stream_);
}

}  // namespace qm::relay
