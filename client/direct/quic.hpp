#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/repair/repair.hpp"
#include "client/repair/signal.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"

struct ngtcp2_conn;
struct ngtcp2_connection_close_error;
struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

// QUIC over ngtcp2: our own endpoint, since the library has none. One endpoint owns one UDP
// socket; it and every connection it carries run on one strand and are touched only there.
namespace qm::direct {

namespace asio = boost::asio;

inline constexpr std::string_view PATH_NAME = "quillmere";  // ALPN and server name

// The transport settings both ends use.
struct TransportConfig {
  std::chrono::milliseconds idle_timeout{10'000};
  std::chrono::milliseconds keep_alive{3'000};
  std::chrono::milliseconds initial_rtt{100};
  std::uint64_t bidi_streams = 1;  // the peer may have open at once
  std::uint64_t uni_streams = 0;
  std::uint64_t max_datagram_frame = 65'535;   // datagrams stay on
  std::size_t datagram_receive_queue = 1'024;  // datagrams held for the reader
  std::size_t initial_packet = 1'200;          // with path MTU discovery above it
  std::uint64_t send_buffer = 4 << 20;         // unacknowledged stream bytes a writer may queue
};
TransportConfig transport_config();

// The agent's certificate for one answer: DER, and its key as PKCS #8 DER.
struct ServerIdentity {
  Bytes certificate;
  Bytes private_key;
};
// A fresh ECDSA P-384 key and a certificate for the DNS name "quillmere", self-signed with
// ECDSA and SHA-384.
Result<ServerIdentity> make_server_identity();

// The viewer's certificate check: none. The peers authenticate each other inside the stream
// through the secure channel; the TLS library still checks the handshake signature against
// the certificate's key, and only TLS 1.3 is spoken.
struct AnyCertificate {
  static constexpr std::string_view DESCRIPTION = "AnyCertificate";
  static constexpr std::string_view TLS12_TEXT = "TLS 1.3 only";
  // GnuTLS's verification hook: 0 accepts.
  static int verify(gnutls_session_int* session);
};

class Endpoint;

// Orders connection ids (GCC 12 warns falsely on the standard comparison of byte vectors).
struct IdLess {
  bool operator()(const Bytes& a, const Bytes& b) const;
};

// One QUIC connection with one bidirectional stream and datagrams.
class Connection final : public repair::Link, public std::enable_shared_from_this<Connection> {
 public:
  ~Connection() override;

  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline NEVER = Deadline::max();

  // Until the handshake completed, or the connection failed.
  asio::awaitable<Result<void>> established(Deadline deadline = NEVER);
  bool handshake_done() const { return handshake_done_; }
  // The viewer opens the stream.
  Result<void> open_stream();
  // The agent waits for the viewer's stream (known once its first bytes arrive).
  asio::awaitable<Result<void>> stream_opened(Deadline deadline = NEVER);
  // Until the stream closed both ways with everything sent acknowledged, the connection
  // ended, or `deadline`: closing sooner would drop bytes still in flight.
  asio::awaitable<void> drained(Deadline deadline);
  // Closes with an application error code; the endpoint keeps it while it closes.
  void close(std::uint64_t code = 0);
  bool alive() const { return state_ == State::Open; }
  // The address of the other end.
  SocketAddress remote() const { return remote_; }

  asio::awaitable<Result<repair::Incoming>> receive() override;
  asio::awaitable<Result<void>> write(ByteView bytes) override;
  void finish() override;
  void send_datagram(ByteView bytes) override;
  std::size_t max_datagram() override;
  repair::PathCounts counts() override { return counts_; }

  // Called by the endpoint and the library only.
  struct Access;

 private:
  friend class Endpoint;
  friend struct Access;
  enum class State { Open, Closing, Draining, Gone };

  Connection(std::shared_ptr<Endpoint> endpoint, const asio::any_io_executor& executor);
  Result<void> set_up_tls(bool server);
  void read(const SocketAddress& local, const SocketAddress& remote, ByteView packet);
  void flush();
  void schedule(bool soon = false);
  // Waits on `signal` until `reached` holds (taken by value: the coroutine outlives the
  // caller's call); the connection's error once it ends, "timed out"
  // at `deadline`.
  asio::awaitable<Result<void>> until(repair::Signal& signal, std::function<bool()> reached,
                                      Deadline deadline);
  // Whether a spare of this size may go now without blocking the stream.
  bool window_leaves_room(std::size_t datagram);
  void on_timer();
  void fail_with(Error error);
  // Writes the closing packet, kept to answer whatever still comes while closing.
  void send_close(const ngtcp2_connection_close_error& close);
  void end_after_closing();
  void gone();
  void wake_all();

  std::weak_ptr<Endpoint> endpoint_;
  asio::steady_timer timer_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_int* session_ = nullptr;
  gnutls_certificate_credentials_st* credentials_ = nullptr;
  struct Ref;
  std::unique_ptr<Ref> ref_;
  bool server_ = false;
  State state_ = State::Open;
  std::optional<Error> error_;
  SocketAddress local_;
  SocketAddress remote_;
  std::set<Bytes, IdLess> ids_;  // connection ids of ours the endpoint routes here
  Bytes close_packet_;           // sent again while closing

  bool handshake_done_ = false;
  repair::Signal handshake_signal_;

  // The stream.
  std::optional<std::int64_t> stream_;
  repair::Signal stream_signal_;
  std::deque<Bytes> unacked_;        // bytes given to the library, kept until acknowledged
  std::uint64_t unacked_start_ = 0;  // stream offset of unacked_.front()
  std::uint64_t written_ = 0;        // all bytes queued by the writer
  std::uint64_t handed_ = 0;         // of those, bytes the library took
  bool finishing_ = false;
  bool stream_closed_ = false;
  bool fin_sent_ = false;
  repair::Signal write_signal_;

  // What arrived for the reader.
  std::deque<repair::Incoming> chunks_;
  std::deque<Bytes> datagrams_;
  bool stream_ended_ = false;
  repair::Signal receive_signal_;
  std::deque<Bytes> outgoing_datagrams_;
  std::uint32_t random_state_ = 0x9E3779B9u;

  repair::PathCounts counts_;
  std::chrono::steady_clock::time_point closing_until_{};
};

// The QUIC endpoint on one UDP socket, with connection-id demultiplexing. Packets of no
// connection are dropped (the punching bytes among them) unless a server endpoint takes
// the first connection's Initial.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Takes the socket (non-blocking, bound). With an identity it accepts one connection.
  static Result<std::shared_ptr<Endpoint>> open(asio::any_io_executor strand, int socket,
                                                std::optional<ServerIdentity> identity);
  ~Endpoint();

  const asio::any_io_executor& executor() const { return executor_; }
  SocketAddress local() const { return local_; }

  // Starts a connection to `remote`; it runs once the caller yields.
  Result<std::shared_ptr<Connection>> dial(const SocketAddress& remote);
  // The first incoming connection; "closed" once the endpoint is closed.
  asio::awaitable<Result<std::shared_ptr<Connection>>> accept(
      Connection::Deadline deadline = Connection::NEVER);
  // Until a connection completed its handshake or ended, or `deadline`.
  asio::awaitable<void> changed(Connection::Deadline deadline);
  // Closes every connection (they still go through their closing period).
  void close_all();
  // Until no connection is left, closing ones included.
  asio::awaitable<void> idle();
  // Stops receiving; the socket goes once the last handle is gone.
  void shut();
  std::size_t connections() const { return connections_.size(); }

 private:
  friend class Connection;
  friend struct Connection::Access;
  Endpoint(asio::any_io_executor strand, asio::ip::udp::socket socket, SocketAddress local,
           std::optional<ServerIdentity> identity);
  asio::awaitable<void> receive_loop();
  void route(const SocketAddress& local, const SocketAddress& remote, ByteView packet);
  void send(const SocketAddress& local, const SocketAddress& remote, ByteView packet);
  void add_id(const std::shared_ptr<Connection>& connection, Bytes id);
  void remove_id(const Bytes& id);
  void forget(Connection* connection);

  asio::any_io_executor executor_;
  asio::ip::udp::socket socket_;
  SocketAddress local_;
  std::optional<ServerIdentity> identity_;
  std::map<Bytes, std::weak_ptr<Connection>, IdLess> routes_;
  std::set<std::shared_ptr<Connection>> connections_;  // owned while open or closing
  bool answered_ = false;                              // a server takes only its first connection
  std::deque<std::shared_ptr<Connection>> incoming_;
  repair::Signal incoming_signal_;
  repair::Signal idle_signal_;
  repair::Signal changed_signal_;
  bool shut_ = false;
};

}  // namespace qm::direct
