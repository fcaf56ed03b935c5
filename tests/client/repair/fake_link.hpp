/*
 * Stands in for a network connection in the repair tests. `write` cuts a stream into numbered
 * packets and puts them in the other end's queue, where `receive` finds them, while Faults decides
 * which are dropped, doubled or moved forward. A dropped packet may come back later through a
 * timer, and the end of the stream is held until these timers are done. The queues and counters
 * have no lock, so both ends must run on one strand.
 */
#pragma once

#include <deque>
#include <memory>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/repair/repair.hpp"
#include "client/repair/signal.hpp"

namespace qm::repair::testing {

// How the fake network treats packets of the stream and datagrams.
struct Faults {
  double drop = 0;     // of stream packets
  double repeat = 0;   // of stream packets, delivered twice
  double reorder = 0;  // of stream packets, put before some already waiting
  double datagram_drop = 0;
  bool retransmit = true;       // false: a dropped stream packet never comes back
  // Compared with the offset of a packet's first byte; `drop_from` is inside the stretch and
  // `drop_to` is not.
  std::uint64_t drop_from = 0;  // stream packets are dropped only in this stretch
  std::uint64_t drop_to = UINT64_MAX;
  std::chrono::milliseconds retransmit_delay{60};
  std::size_t packet = 1'100;
  std::size_t max_datagram = 1'200;
  // Lets a test show the sender a lossy path before anything was lost: 1,000 sent and 50 lost
  // reads as 5 percent.
  std::uint64_t reported_sent = 0;  // added to the counts the sender sees
  std::uint64_t reported_lost = 0;
};

// One end of an in-process connection that reorders, repeats and drops. Both ends live on
// one strand.
class FakeLink final : public Link, public std::enable_shared_from_this<FakeLink> {
 public:
  // The seed fixes the random choices, so the same sequence of calls meets the same faults.
  FakeLink(asio::any_io_executor executor, Faults faults, std::uint32_t seed)
      : executor_(executor), signal_(executor), faults_(faults), random_(seed) {}

  // The ends know each other through weak pointers, which avoids an ownership cycle, so the caller
  // must hold both. Different seeds give the two directions different faults.
  static std::pair<std::shared_ptr<FakeLink>, std::shared_ptr<FakeLink>> pair(
      asio::any_io_executor executor, Faults faults) {
    auto a = std::make_shared<FakeLink>(executor, faults, 1);
    auto b = std::make_shared<FakeLink>(executor, faults, 2);
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
  }

  // What is already queued is handed out before a failure is reported. The loop looks again after
  // each wake-up, because a notification alone doesn't promise a packet.
  asio::awaitable<Result<Incoming>> receive() override {
    while (waiting_.empty()) {
      if (failed_) co_return fail("the connection failed");
      co_await signal_.wait();
    }
    Incoming next = std::move(waiting_.front());
    waiting_.pop_front();
    co_return next;
  }

  // With packets of 1,100 bytes, a write of 2,500 becomes 1,100, 1,100 and 300. Each carries its
  // offset in the whole stream, so the receiver can order them. Nothing here waits for the reader:
  // the queue grows as needed.
  asio::awaitable<Result<void>> write(ByteView bytes) override {
    auto peer = peer_.lock();
    for (std::size_t at = 0; at < bytes.size(); at += faults_.packet) {
      const std::size_t n = std::min(faults_.packet, bytes.size() - at);
      Incoming chunk{Incoming::Kind::Chunk, written_ + at,
                     Bytes(bytes.begin() + at, bytes.begin() + at + n)};
      ++sent_;
      const bool droppable = written_ + at >= faults_.drop_from && written_ + at < faults_.drop_to;
      if (droppable && chance(faults_.drop)) {
        // A dropped packet counts as lost even if it is sent again, as a sender's own statistics
        // would show.
        ++lost_;
        if (faults_.retransmit) later(chunk);
        continue;
      }
      // The extra copy joins the back of the queue; only the second may be moved forward.
      if (chance(faults_.repeat)) peer->arrive(chunk, false);
      peer->arrive(std::move(chunk), chance(faults_.reorder));
    }
    written_ += bytes.size();
    co_return Result<void>{};
  }

  void finish() override {
    finished_ = true;
    end_if_done();
  }

  // Counted before the checks, so `datagrams_sent` includes those dropped or too big. The offset
  // is 0 because a datagram says in its own header where it belongs.
  void send_datagram(ByteView bytes) override {
    ++datagrams_;
    if (bytes.size() > faults_.max_datagram || chance(faults_.datagram_drop)) return;
    peer_.lock()->arrive(Incoming{Incoming::Kind::Datagram, 0, Bytes(bytes.begin(), bytes.end())},
                         chance(faults_.reorder));
  }

  std::size_t max_datagram() override { return faults_.max_datagram; }
  PathCounts counts() override {
    return {sent_ + faults_.reported_sent, lost_ + faults_.reported_lost};
  }

  std::size_t datagrams_sent() const { return datagrams_; }
  // The notification is needed to wake a `receive` that is already waiting.
  void fail_now() {
    failed_ = true;
    signal_.notify();
  }

 private:
  // Zero draws no random number, so unused faults don't disturb the others. The draw is below 1,
  // so a probability of 1 always hits.
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(random_) < p; }

  void arrive(Incoming incoming, bool early) {
    if (early && !waiting_.empty()) {
      // With three packets waiting, the place is 0, 1 or 2, so the new one passes at least one of
      // them.
      auto place = std::uniform_int_distribution<std::size_t>(0, waiting_.size() - 1)(random_);
      waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(place), std::move(incoming));
    } else {
      waiting_.push_back(std::move(incoming));
    }
    signal_.notify();
  }

  void later(Incoming chunk) {
    // Counted before the timer starts, so a `finish` in the meantime can't send the end ahead of
    // this packet.
    ++outstanding_;
    asio::co_spawn(
        executor_,
        [self = shared_from_this(), chunk = std::move(chunk)]() mutable -> asio::awaitable<void> {
          asio::steady_timer timer(self->executor_, self->faults_.retransmit_delay);
          co_await timer.async_wait(relay::use_tuple);
          if (auto peer = self->peer_.lock()) peer->arrive(std::move(chunk), false);
          --self->outstanding_;
          self->end_if_done();
        },
        asio::detached);
  }

  // The end of the stream comes after every retransmission, and, as with QUIC, not before
  // the lost bytes could have been sent again.
  void end_if_done() {
    // Called by `finish` and after each retransmission; whichever comes last passes here, and
    // `ended_` keeps the end from being sent twice.
    if (!finished_ || outstanding_ > 0 || ended_) return;
    ended_ = true;
    auto delay = lost_ > 0 ? faults_.retransmit_delay : std::chrono::milliseconds(0);
    asio::co_spawn(
        executor_,
        [self = shared_from_this(), delay]() -> asio::awaitable<void> {
          asio::steady_timer timer(self->executor_, delay);
          co_await timer.async_wait(relay::use_tuple);
          if (auto peer = self->peer_.lock()) {
            // The end carries the total length, which tells the receiver whether bytes are still
            // missing.
            peer->arrive(Incoming{Incoming::Kind::End, self->written_, {}}, false);
          }
        },
        asio::detached);
  }

  asio::any_io_executor executor_;
  Signal signal_;
  Faults faults_;
  std::mt19937 random_;
  std::weak_ptr<FakeLink> peer_;
  std::deque<Incoming> waiting_;
  std::uint64_t written_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t lost_ = 0;
  std::size_t datagrams_ = 0;
  int outstanding_ = 0;
  bool finished_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace qm::repair::testing
