/*
 * Turns a gathered socket and the other end's candidates into a bridged QUIC path. The viewer's
 * end, Offer::connect, dials the listed addresses, keeps the first connection established and
 * bridges it to one TCP connection accepted on 127.0.0.1. The agent's end, answer, accepts a QUIC
 * connection and bridges it to a TCP connection it makes to the viewer port. Both ends punch
 * meanwhile from a duplicate of the socket. The coroutines of one path share a strand, so they use
 * the endpoint and the punching state without locks, and each path finishes through release.
 */
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>

#include "client/direct/direct.hpp"
#include "client/relay/runtime.hpp"

namespace qm::direct {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The punching task: one 0x00 byte to every dial-list entry each round, from a duplicate of
// the path's socket, so both NATs learn the pair of addresses.
class Punch : public std::enable_shared_from_this<Punch> {
 public:
  Punch(const asio::any_io_executor& strand, UdpSocket socket, std::vector<SocketAddress> targets,
        const Limits& limits)
      : timer_(strand), socket_(std::move(socket)), targets_(std::move(targets)), limits_(limits) {}

  // The object must already be owned by a shared_ptr when run calls shared_from_this, so it is
  // created here and the coroutine started afterwards.
  static std::shared_ptr<Punch> start(const asio::any_io_executor& strand, UdpSocket socket,
                                      std::vector<SocketAddress> targets, const Limits& limits) {
    auto punch = std::make_shared<Punch>(strand, std::move(socket), std::move(targets), limits);
    asio::co_spawn(strand, punch->run(), asio::detached);
    return punch;
  }

  // Call on the strand. Cancelling ends only the current pause; the flag is what keeps the loop
  // from starting another round.
  void abort() {
    aborted_ = true;
    timer_.cancel();
  }

 private:
  asio::awaitable<void> run() {
    // Keeps the object alive while the coroutine is suspended, even after the other holders have
    // let go.
    auto self = shared_from_this();
    const std::uint8_t punch = 0x00;
    // By default 40 rounds with 200 ms pauses, about 8 s, which matches the default race and
    // answer limits.
    for (int round = 0; round < limits_.punch_rounds && !aborted_; ++round) {
      for (const SocketAddress& target : targets_) {
        socklen_t length = 0;
        sockaddr_storage to = target.to_sockaddr(&length);
        (void)::sendto(socket_.get(), &punch, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                       length);
      }
      timer_.expires_after(limits_.punch_pause);
      co_await timer_.async_wait(relay::use_tuple);
    }
    // Closes the duplicate now, not when the last holder of this object goes away.
    socket_ = UdpSocket();
  }

  asio::steady_timer timer_;
  UdpSocket socket_;
  std::vector<SocketAddress> targets_;
  Limits limits_;
  bool aborted_ = false;
};

struct Opened {
  std::shared_ptr<Endpoint> endpoint;
  std::vector<SocketAddress> dial;
  std::shared_ptr<Punch> punch;
};

// Runs on `strand`.
Result<Opened> open_endpoint(const asio::any_io_executor& strand, UdpSocket socket,
                             std::optional<ServerIdentity> identity,
                             const std::vector<SocketAddress>& theirs, const Limits& limits) {
  // Made before the endpoint takes over the descriptor. The duplicate has the same local port, so
  // the NAT mappings opened by punching are the ones QUIC uses.
  const int duplicate = ::dup(socket.get());
  if (duplicate < 0)
    return fail(std::string("duplicating the path's socket: ") + std::strerror(errno));
  UdpSocket punching(duplicate);
  QM_TRY_ASSIGN(auto endpoint, Endpoint::open(strand, socket.release(), std::move(identity)));
  Opened opened;
  // The same list is punched and, on the viewer's end, dialled; its form depends on whether the
  // socket is IPv6.
  opened.dial = dial_list(theirs, endpoint->local().is_v6());
  opened.endpoint = std::move(endpoint);
  opened.punch = Punch::start(strand, std::move(punching), opened.dial, limits);
  return opened;
}

asio::awaitable<void> quic_bridge(tcp::socket stream, std::shared_ptr<Connection> connection,
                                  Limits limits) {
  boost::system::error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  // The pump's error ends the path and nothing more: the session on it reconnects.
  auto pumped = co_await repair::repair_pump(*connection, stream, {.spares = limits.spares});
  // After a normal end, what was sent gets up to the idle timeout to drain; after an error the
  // connection is closed at once.
  if (pumped) co_await connection->drained(Clock::now() + transport_config().idle_timeout);
  connection->close(0);
}

// Waits for the endpoint to have no connection left, then lets it go.
asio::awaitable<void> release(std::shared_ptr<Endpoint> endpoint) {
  co_await endpoint->idle();
  endpoint->shut();
}

// Serves a single local connection. If none comes within local_accept, the timer closes the
// listener, which ends the pending accept with an error, and the QUIC connection is closed.
asio::awaitable<void> offer_bridge(std::shared_ptr<tcp::acceptor> listener,
                                   std::shared_ptr<Endpoint> endpoint,
                                   std::shared_ptr<Connection> connection, Limits limits) {
  asio::steady_timer limit(listener->get_executor(), limits.local_accept);
  limit.async_wait([listener](boost::system::error_code error) {
    if (!error) listener->close();
  });
  auto [error, stream] = co_await listener->async_accept(relay::use_tuple);
  limit.cancel();
  listener->close();
  if (!error) {
    co_await quic_bridge(std::move(stream), connection, limits);
  } else {
    connection->close(0);
  }
  co_await release(std::move(endpoint));
}

// Returns as soon as the local port is listening; offer_bridge then carries the path on by itself.
// After a failed race or a later error, release is spawned and not awaited, so the caller isn't
// held up by the endpoint's closing.
asio::awaitable<Result<SocketAddress>> direct_connect_task(asio::any_io_executor strand,
                                                           UdpSocket socket,
                                                           std::vector<SocketAddress> theirs,
                                                           Limits limits) {
  QM_CO_TRY_ASSIGN(Opened opened,
                   open_endpoint(strand, std::move(socket), std::nullopt, theirs, limits));
  auto& endpoint = opened.endpoint;
  std::vector<std::shared_ptr<Connection>> attempts;
  for (const SocketAddress& address : opened.dial) {
    auto attempt = endpoint->dial(address);
    if (attempt) attempts.push_back(std::move(*attempt));
  }
  // Race: the first connection established wins.
  const auto deadline = Clock::now() + limits.race;
  std::shared_ptr<Connection> winner;
  for (;;) {
    // Dropping dead attempts lets the race end before the deadline once all have failed.
    std::erase_if(attempts, [](const auto& c) { return !c->alive(); });
    // If several handshakes are done at the same wake-up, the earliest in the dial list wins, so
    // the peer's order decides.
    for (const auto& attempt : attempts) {
      if (attempt->handshake_done()) {
        winner = attempt;
        break;
      }
    }
    if (winner || attempts.empty() || Clock::now() >= deadline) break;
    co_await endpoint->changed(deadline);
  }
  opened.punch->abort();
  for (const auto& attempt : attempts) {
    if (attempt != winner) attempt->close(0);
  }
  if (!winner) {
    asio::co_spawn(strand, release(endpoint), asio::detached);
    co_return fail(std::string(NO_PATH_TEXT));
  }
  auto fail_and_release = [&](Error error) -> Error {
    winner->close(0);
    asio::co_spawn(strand, release(endpoint), asio::detached);
    return error;
  };
  // The agent gives up on a connection whose stream hasn't opened within its answer limit, so the
  // stream is opened now and not when the local connection arrives.
  if (auto opened_stream = winner->open_stream(); !opened_stream) {
    co_return fail_and_release(std::move(opened_stream).error());
  }
  auto listener = std::make_shared<tcp::acceptor>(strand);
  boost::system::error_code error;
  listener->open(tcp::v4(), error);
  // Loopback keeps the port reachable from this computer only, and port 0 lets the system choose a
  // free one. Each step runs only if the one before succeeded, so `error` keeps the first failure.
  if (!error) listener->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  if (!error) listener->listen(1, error);
  if (error) co_return fail_and_release(fail("the direct path's local end: " + error.message()));
  const std::uint16_t port = listener->local_endpoint(error).port();
  if (error || port == 0) co_return fail_and_release(fail(std::string(NO_LOCAL_PORT_TEXT)));
  asio::co_spawn(strand, offer_bridge(listener, endpoint, winner, limits), asio::detached);
  co_return SocketAddress::v4({127, 0, 0, 1}, port);
}

}  // namespace

// ---- The agent's answering task ----

struct Meeting::Task {
  asio::any_io_executor strand;
  std::shared_ptr<Endpoint> endpoint;  // until the task ends; touched on the strand only
  // Atomic because is_over reads it without going through the strand.
  std::atomic<bool> over{false};
};

namespace {

// One deadline covers accepting, the handshake and the stream: with 8 s in all, a connection
// accepted after 3 s has 5 s left for the other two.
asio::awaitable<void> answer_task(std::shared_ptr<Meeting::Task> task, std::shared_ptr<Punch> punch,
                                  std::uint16_t viewer_port, Limits limits) {
  auto endpoint = task->endpoint;
  const auto deadline = Clock::now() + limits.answer;
  std::shared_ptr<Connection> connection;
  auto accepted = co_await endpoint->accept(deadline);
  if (accepted) {
    connection = *accepted;
    auto done = co_await connection->established(deadline);
    if (done) done = co_await connection->stream_opened(deadline);
    if (!done) connection.reset();
  }
  punch->abort();
  if (!connection) {
    // Keep-alives would hold a connection whose stream never came for ever.
    endpoint->close_all();
  } else {
    tcp::socket stream(task->strand);
    auto [error] = co_await stream.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), viewer_port), relay::use_tuple);
    if (!error) {
      co_await quic_bridge(std::move(stream), connection, limits);
    } else {
      connection->close(0);
    }
  }
  co_await release(endpoint);
  // From here an abort finds no endpoint and does nothing. `over` is set last, so is_over turns
  // true only after the endpoint has been released.
  task->endpoint.reset();
  task->over = true;
}

}  // namespace

Meeting& Meeting::operator=(Meeting&& other) noexcept {
  if (this != &other) {
    abort();
    task_ = std::move(other.task_);
  }
  return *this;
}

Meeting::~Meeting() {
  abort();
}

bool Meeting::is_over() const {
  return !task_ || task_->over;
}

// Only posts the work, so it doesn't wait for the path to end. The strand is copied first because
// the capture moves task_ away; the empty task_ also makes a second call do nothing.
void Meeting::abort() {
  if (!task_) return;
  const asio::any_io_executor strand = task_->strand;
  asio::post(strand, [task = std::move(task_)] {
    if (task->endpoint) task->endpoint->shut();
  });
}

Result<Answer> answer(const std::vector<SocketAddress>& theirs, std::uint16_t viewer_port,
                      const StunServer& stun, const Limits& limits) {
  relay::Runtime& runtime = relay::runtime();
  QM_TRY_ASSIGN(Offer offer, gather_candidates(stun, limits));
  QM_TRY_ASSIGN(ServerIdentity identity, make_server_identity());
  auto task = std::make_shared<Meeting::Task>();
  task->strand = runtime.strand();
  // Waits only until the endpoint is open and answer_task is spawned, not for the viewer. The
  // values are passed as parameters because those are kept in the coroutine's frame, while a
  // lambda's captures would die with the temporary lambda.
  auto started = relay::runtime().block_on<bool>(
      task->strand,
      [](std::shared_ptr<Meeting::Task> task, UdpSocket socket, ServerIdentity identity,
         std::vector<SocketAddress> theirs, std::uint16_t viewer_port,
         Limits limits) -> asio::awaitable<Result<bool>> {
        QM_CO_TRY_ASSIGN(Opened opened, open_endpoint(task->strand, std::move(socket),
                                                      std::move(identity), theirs, limits));
        // Set before answer_task is spawned, which takes its endpoint from here.
        task->endpoint = opened.endpoint;
        asio::co_spawn(task->strand, answer_task(task, opened.punch, viewer_port, limits),
                       asio::detached);
        co_return true;
      }(task, std::move(offer.socket), std::move(identity), theirs, viewer_port, limits));
  if (!started) return std::move(started).error();
  return Answer{std::move(offer.candidates), Meeting(task)};
}

// Blocks until the race is decided and the local port is open. The socket is moved out, so the
// offer can't connect again.
Result<SocketAddress> Offer::connect(const std::vector<SocketAddress>& theirs) && {
  auto strand = relay::runtime().strand();
  return relay::runtime().block_on<SocketAddress>(
      strand, direct_connect_task(strand, std::move(socket), theirs, limits));
}

}  // namespace qm::direct
