#pragma once

// The opening request every test double of ours reads before it turns a connection into a
// WebSocket, and the bare refusal it answers with otherwise.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "client/relay/runtime.hpp"

namespace qm::testing {

struct Opening {
  boost::beast::http::request<boost::beast::http::string_body> request;
  std::string path;   // the target without its leading "/"
  std::string token;  // of an "Authorization: Bearer" header, empty without one
  bool authorization = false;
};

// Reads the opening request; none when the connection ended or spoke no HTTP.
template <class Stream>
boost::asio::awaitable<std::optional<Opening>> read_opening(Stream& stream,
                                                            boost::beast::flat_buffer& buffer) {
  namespace http = boost::beast::http;
  Opening opening;
  auto [error, size] = co_await http::async_read(stream, buffer, opening.request, relay::use_tuple);
  (void)size;
  if (error) co_return std::nullopt;
  const std::string target(opening.request.target());
  opening.path = target.starts_with("/") ? target.substr(1) : target;
  const auto found = opening.request.find(http::field::authorization);
  opening.authorization = found != opening.request.end();
  if (opening.authorization) {
    const std::string_view value = found->value();
    if (value.starts_with("Bearer ")) opening.token = std::string(value.substr(7));
  }
  co_return opening;
}

// Answers the opening with a status and an empty body.
template <class Stream>
boost::asio::awaitable<void> refuse(Stream& stream, const Opening& opening, unsigned code) {
  namespace http = boost::beast::http;
  http::response<http::string_body> response(static_cast<http::status>(code),
                                             opening.request.version());
  response.prepare_payload();
  co_await http::async_write(stream, response, relay::use_tuple);
}

}  // namespace qm::testing
