#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/relay/runtime.hpp"
#include "client/relay/texts.hpp"
#include "client/relay/websocket.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"

namespace qm::relay {

// The environment variable that names the relay; set and empty means "no relay".
inline constexpr const char* ADDRESS_VARIABLE = "QUILLMERE_RELAY";
inline constexpr std::string_view DEFAULT_ADDRESS = "wss://relay.quillmere.net";

// The time limits and message bounds of the relay's clients; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect{10'000};       // the whole opening of one WebSocket
  std::chrono::milliseconds ready{15'000};         // a join's "ready " answer
  std::chrono::milliseconds local_accept{10'000};  // the viewer's one local connection
  std::chrono::milliseconds silence{25'000};       // then the host says "ping"
  std::chrono::milliseconds ping_answer{10'000};   // then it gives the registration up
  std::chrono::milliseconds backoff_unit{1000};    // the host's waits count in these
  unsigned backoff_max = 60;
  std::chrono::milliseconds standing{60'000};  // a registration this old waits 1 unit after
  std::size_t control_message = 4096;          // registration and "ready" texts
  std::size_t bridge_message = 4 << 20;        // one message of a bridged stream
};

// ---- The relay's address and this agent's name there ----

// QUILLMERE_RELAY (read at every call) or the built-in default, without trailing "/";
// none when that leaves nothing.
std::optional<std::string> address();
bool available();

// Two random ids: 64 lower-case hex digits.
Result<std::string> new_secret();
// Lower-case hex of SHA-256 over the secret's text.
std::string id_for(std::string_view secret);
// Two lower-case hex digits per byte, appended.
void append_hex(std::string& out, ByteView bytes);

// What may go into a relay path: an agent id is 64 lower-case hex digits; a room or a call
// id at most 64 of A-Z a-z 0-9 - . _ ~ (empty only where `may_be_empty`).
bool valid_id(std::string_view id);
bool valid_room(std::string_view room, bool may_be_empty = false);

// ---- Opening a WebSocket to the relay ----

// How an opening failed: the HTTP status the relay answered with, if it answered.
struct ConnectFailure {
  std::optional<unsigned> status;
  std::string cause;  // the low-level reason, for the chain of causes
};
// The user-facing error of a failed opening: 401 is SignedOut.
Error relay_error_message(const ConnectFailure& failure);

// The relay refused the presented token.
struct SignedOut {
  static constexpr std::string_view TEXT = "Signed out";
  static constexpr ErrorKind KIND{"SignedOut"};
  static Error error();
  // Whether `error` (or one of its causes) is this one.
  static bool matches(const Error& error);
};

// Opens `{address}/{path}`, with "Authorization: Bearer {token}" when a token is given,
// within `limits.connect`. Nothing is sent before the address, the path and the token
// have been checked; ws:// is taken only for this computer's own addresses.
asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect_relay(std::string path,
                                                                  std::optional<std::string> token,
                                                                  Limits limits = {});

// ---- The viewer's side ----

struct Joined {
  SocketAddress local;  // 127.0.0.1 and the port where the relayed stream waits
  std::string answer;   // what followed "ready " in the relay's answer
};

// Joins the computer the relay knows by `room` (a room or a relay id) and bridges it to one
// local TCP connection on 127.0.0.1, served by a task of its own.
asio::awaitable<Result<Joined>> join_relay(std::string room, Limits limits = {});
// Serves the one local connection of a join; ends quietly.
asio::awaitable<void> serve_join(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                 std::shared_ptr<WebSocket> socket, Limits limits);
// Copies the byte stream both ways until either side ends.
asio::awaitable<void> bridge_call(std::shared_ptr<WebSocket> socket, asio::ip::tcp::socket stream);

// ---- The agent's registration ----

using Report = std::function<void(std::string_view line)>;

// The back-off after an attempt that lasted `lasted`, in units of `limits.backoff_unit`.
unsigned next_backoff(unsigned previous, std::chrono::steady_clock::duration lasted,
                      const Limits& limits);

// The agent's standing registration at the relay: reconnects after every loss and bridges
// each announced call to the viewer port on 127.0.0.1. Dropping it ends the registration
// and every call in progress.
class Host {
 public:
  // Does not wait for the relay. `report` gets the "relay: " and "relay call: " lines
  // (default: standard error).
  static Host start(std::string secret, std::string room, std::uint16_t viewer_port,
                    Limits limits = {}, Report report = {});

  Host(Host&&) noexcept = default;
  Host& operator=(Host&&) noexcept;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // The room the relay named since the last (re)connection, if it named one.
  std::optional<std::string> room() const;

  struct State;

 private:
  explicit Host(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void abort();
  std::shared_ptr<State> state_;
};

// Trusts one more certificate authority (PEM) for wss:// openings. For tests only.
void trust_for_tests(std::string pem);

}  // namespace qm::relay
