/*
 * Copies bytes both ways between a local TCP socket and a Link until both directions end or one
 * fails. One direction reads the socket, writes each chunk to the link and queues spare datagrams
 * for it, which a second coroutine sends a little later. The other feeds what the link receives to
 * a Restorer and writes the buffers it makes ready to the socket. Failures leave the coroutines as
 * Ended, which repair_pump catches and returns as its result.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <stdexcept>

#include "client/relay/runtime.hpp"
#include "client/repair/repair.hpp"
#include "client/repair/signal.hpp"

namespace qm::repair {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

// Carries a direction's error out of the awaitable operators, which end the other
// direction only on an exception.
struct Ended : std::runtime_error {
  explicit Ended(Error e) : std::runtime_error("pump"), error(std::move(e)) {}
  Error error;
};

// The copy loop's hand-over to the spare sender.
struct SpareQueue {
  explicit SpareQueue(const asio::any_io_executor& executor) : signal(executor) {}
  std::deque<std::pair<Clock::time_point, Bytes>> waiting;
  bool closed = false;
  Signal signal;
};

asio::awaitable<void> copy_loop(Link& link, tcp::socket& stream, SpareQueue& queue,
                                PumpOptions options) {
  Bytes buffer(PIECE);
  Losses losses;
  std::uint64_t total = 0;
  for (;;) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), relay::use_tuple);
    if (error == asio::error::eof) break;
    if (error) {
      // Set before the wake, so that the spare sender sees it when it next finds the queue empty
      // and returns instead of waiting again.
      queue.closed = true;
      queue.signal.notify();
      throw Ended(fail("reading the local connection: " + error.message()));
    }
    ByteView chunk(buffer.data(), n);
    auto written = co_await link.write(chunk);
    if (!written) {
      queue.closed = true;
      queue.signal.notify();
      throw Ended(std::move(written).error());
    }
    // Taken after the write returns, so the delay runs from when the stream has accepted the
    // chunk. Deadlines therefore never decrease along the queue, and its front is the next one
    // due.
    const auto deadline = Clock::now() + SPARE_DELAY;
    // Without spares the chunk is treated as if no datagram could go.
    const std::size_t room = options.spares ? link.max_datagram() : 0;
    // `total` is still the offset of this chunk's first byte here: after a first read of 1,000
    // bytes, the second chunk gets offset 1,000.
    auto spares = make_spares(total, chunk, room, losses.rate(link.counts()));
    if (!spares) {
      queue.closed = true;
      queue.signal.notify();
      throw Ended(std::move(spares).error());
    }
    for (Bytes& spare : *spares) queue.waiting.emplace_back(deadline, std::move(spare));
    if (!spares->empty()) queue.signal.notify();
    total += n;
  }
  link.finish();
  queue.closed = true;
  queue.signal.notify();
}

asio::awaitable<void> spare_sender(Link& link, SpareQueue& queue) {
  for (;;) {
    // `closed` counts only once the queue is empty, so the spares of the last chunk still go out
    // after the local side has ended.
    if (queue.waiting.empty()) {
      if (queue.closed) co_return;
      co_await queue.signal.wait();
      continue;
    }
    const auto deadline = queue.waiting.front().first;
    if (Clock::now() < deadline) {
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      co_await timer.async_wait(relay::use_tuple);
    }
    link.send_datagram(queue.waiting.front().second);
    queue.waiting.pop_front();
  }
}

asio::awaitable<void> sending(Link& link, tcp::socket& stream, PumpOptions options) {
  // Lives in this coroutine's frame, which outlasts both users because the operator waits for both
  // to finish.
  SpareQueue queue(co_await asio::this_coro::executor);
  co_await (copy_loop(link, stream, queue, options) && spare_sender(link, queue));
}

asio::awaitable<void> receiving(Link& link, tcp::socket& stream) {
  Restorer restorer;
  for (;;) {
    // Empties the ready buffers before the next receive, so nothing restored is left unwritten
    // when End arrives. A buffer stays at the front until its write completes.
    while (!restorer.ready().empty()) {
      auto [error, n] = co_await asio::async_write(stream, asio::buffer(restorer.ready().front()),
                                                   relay::use_tuple);
      if (error) throw Ended(fail("writing the local connection: " + error.message()));
      restorer.ready().pop_front();
    }
    auto incoming = co_await link.receive();
    if (!incoming) throw Ended(std::move(incoming).error());
    switch (incoming->kind) {
      case Incoming::Kind::Chunk: {
        auto taken = restorer.data(incoming->offset, incoming->bytes);
        if (!taken) throw Ended(std::move(taken).error());
        break;
      }
      // A refused spare is no error, since the stream itself still brings the bytes.
      case Incoming::Kind::Datagram:
        (void)restorer.spare(incoming->bytes);
        break;
      case Incoming::Kind::End: {
        if (restorer.gap_left()) throw Ended(fail(std::string(GAP_AT_END_TEXT)));
        boost::system::error_code ignored;
        // Closes the sending half alone, so the other direction can go on reading from the socket.
        stream.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> repair_pump(Link& link, asio::ip::tcp::socket& stream,
                                          PumpOptions options) {
  try {
    co_await (sending(link, stream, options) && receiving(link, stream));
  } catch (const Ended& ended) {
    co_return ended.error;
  }
  co_return Result<void>{};
}

}  // namespace qm::repair
