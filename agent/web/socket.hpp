#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/web/runtime.hpp"
#include "agent/web/server.hpp"
#include "protocol/credential.hpp"

namespace qm::agent {
class Agent;
}  // namespace qm::agent

namespace qm::web {

namespace beast = boost::beast;
using WebSocket = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// What every browser socket of one server shares.
struct Shared {
  std::shared_ptr<agent::Agent> agent;
  SessionMaker sessions;
  std::shared_ptr<Live> live;
  std::shared_ptr<Crew> crew;
};

// Longest greeting, and how long the browser has to send it.
inline constexpr std::size_t kGreetingLimit = 4096;
inline constexpr auto kGreetingWait = std::chrono::seconds(10);
// Largest message a browser may send.
inline constexpr std::size_t kMessageLimit = 4 * 1024 * 1024;
// Viewer messages read ahead of the session's handling; reading pauses beyond that.
inline constexpr std::size_t kReadAhead = 64;

// One upgraded browser socket, from its greeting to the end of its session.
boost::asio::awaitable<void> browser_socket(WebSocket ws, std::shared_ptr<Shared> shared);

// Admits a browser by its greeting (a typed code or a saved credential). Blocks until the
// owner answers a knock. `send_number` is called with the check number once it is known.
Result<Credential> browser_pairing(agent::Agent& agent, std::string_view greeting,
                                   const std::function<void(std::string)>& send_number);

// The typed code against the expected one, both normalized; compared in constant time.
Result<void> check(std::string_view expected, std::string_view typed);
// Two random decimal digits, "00" to "99".
Result<std::string> number();

}  // namespace qm::web
