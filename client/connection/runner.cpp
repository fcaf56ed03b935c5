/*
 * Keeps a connection going from two threads that share one Guarded record. The first makes an
 * attempt, stores its status, pauses and tries again. An attempt tries the local address, then the
 * relay, and hands the opened link to talk, which runs the session; when a direct link was
 * prepared meanwhile, the next session starts on it at once. The second thread watches for silence
 * and shuts the session's socket, which makes the first thread's read fail. Both end once `closed`
 * is set, and blocking work is done without the lock.
 */
#include "client/connection/runner.hpp"

#include <thread>

#include "client/connection/talk.hpp"
#include "protocol/secure/opening.hpp"

namespace qm::connection {
namespace {

bool unspecified(const SocketAddress& address) {
  for (std::uint8_t octet : address.octets()) {
    if (octet != 0) return false;
  }
  return true;
}

// Clears what one attempt left in the record.
void reset_after_attempt(Shared& shared) {
  // The queued files, the kept view and `listening` stay, because talk takes them up again in the
  // next session.
  shared.writer.reset();
  shared.socket.reset();
  shared.heard.reset();
  shared.pending_link.reset();
  shared.updates.clear();
}

}  // namespace

Result<net::Socket> connect_lan(const SocketAddress& address, Clock::duration limit) {
  std::string host = address.address_text();
  // A link-local IPv6 address doesn't tell which interface it belongs to, so the scope goes into
  // the host text: fe80::1 with scope 3 becomes fe80::1%3.
  if (address.is_v6() && address.scope_id() != 0) {
    host.push_back('%');
    host.append(std::to_string(address.scope_id()));
  }
  auto socket = net::Socket::connect(host, address.port(), limit);
  if (!socket) return std::move(socket).error().context(std::string(UNREACHABLE_TEXT));
  return socket;
}

Result<Link> open_link(net::Socket socket, const Credential& credential, Clock::duration io) {
  auto shared = std::make_shared<net::Socket>(std::move(socket));
  auto halves = net::split(shared);
  // Both limits have to be set before the halves move into the channel. Once the Hello is in, talk
  // lifts the one on reads.
  halves.reader->set_timeout(io);
  halves.writer->set_timeout(io);
  QM_TRY_ASSIGN(auto channel, secure::greet_with_credential(std::move(halves.reader),
                                                            std::move(halves.writer), credential));
  return Link{std::move(channel.reader), std::move(channel.writer), std::move(shared)};
}

Status run(const Credential& credential, const std::shared_ptr<Guarded>& guarded,
           const Repaint& repaint) {
  const Timings& timings = guarded->timings;
  SocketAddress addr;
  std::optional<std::string> relay_route;
  {
    // The route is copied out, so the lock isn't held while connecting takes seconds.
    std::scoped_lock lock(guarded->mutex);
    addr = guarded->shared.addr;
    relay_route = guarded->shared.relay_id;
  }
  RelayJoiner* relay = guarded->services.relay.get();
  // A relay id without a usable relay counts as none. From here on `relay_route` alone tells
  // whether the relay can be tried, and `relay` isn't null when it is set.
  if (relay_route && (!relay || !relay->available())) relay_route.reset();
  const Clock::duration local_limit =
      relay_route ? timings.lan_connect_with_relay : timings.lan_connect;

  std::optional<Link> link;
  bool via_relay = false;
  if (!unspecified(addr)) {
    auto stream = connect_lan(addr, local_limit);
    if (!stream && !relay_route) return Status::NotConnected;
    if (stream) {
      auto opened = open_link(std::move(*stream), credential, timings.io);
      // Without a relay a refused opening decides the status. With one it doesn't: the relay is
      // tried next, and its outcome counts.
      if (!opened && !relay_route) return Status::NeedsPairing;
      if (opened) link.emplace(std::move(*opened));
    }
  } else if (!relay_route) {
    return Status::NotConnected;
  }

  // Reached without a link only when `relay_route` is set, since the cases without one have
  // returned above.
  if (!link) {
    auto joined = relay->join(*relay_route);
    if (!joined) return Status::NotConnected;
    auto stream = connect_lan(joined->local, timings.local_end_connect);
    if (!stream) return Status::NotConnected;
    auto opened = open_link(std::move(*stream), credential, timings.io);
    if (!opened) return Status::NeedsPairing;
    link.emplace(std::move(*opened));
    via_relay = true;
  }

  bool switched = false;
  for (;;) {
    const Status result = talk(std::move(*link), credential, guarded, repaint, via_relay, switched);
    // The optional still holds the moved-from link, so it is emptied before another one is put in.
    link.reset();
    std::scoped_lock lock(guarded->mutex);
    // The pending link is taken out whatever the result, so none is left for a later attempt. It
    // is used only when the session ended as NotConnected, which is what the shutdown in
    // try_direct leads to.
    auto pending = std::exchange(guarded->shared.pending_link, std::nullopt);
    if (!pending || result != Status::NotConnected) return result;
    link.emplace(std::move(*pending));
    switched = true;
  }
}

void run_connection_loop(Credential credential, std::shared_ptr<Guarded> guarded, Repaint repaint) {
  const Timings& timings = guarded->timings;
  for (;;) {
    const Status result = run(credential, guarded, repaint);
    {
      std::scoped_lock lock(guarded->mutex);
      reset_after_attempt(guarded->shared);
      // Checked after the clearing, so a dropped connection leaves no socket or writer in the
      // record either.
      if (guarded->shared.closed) return;
      guarded->shared.status = result;
    }
    if (repaint) repaint();

    // This relies on the order of the Status values: NotConnected (2) is retried after 1 s,
    // NeedsPairing (3) and UpdateNeeded (4) after 30 s.
    const Clock::duration pause =
        result < Status::NeedsPairing ? timings.retry : timings.long_retry;
    // Slept in steps so that `closed` is noticed within one of them. A pause of 2.5 s with steps
    // of 1 s sleeps 1, 1 and 0.5 s.
    for (Clock::duration slept{}; slept < pause;) {
      const Clock::duration step = std::min<Clock::duration>(timings.pause_step, pause - slept);
      std::this_thread::sleep_for(step);
      slept += step;
      std::scoped_lock lock(guarded->mutex);
      if (guarded->shared.closed) return;
    }
  }
}

void watch_connection(std::weak_ptr<Guarded> weak, Repaint repaint) {
  bool was_stalled = false;
  for (;;) {
    bool stalled = false;
    Clock::duration period{};
    {
      // Held only for this block, so the watchdog doesn't keep the record alive while it sleeps.
      // It is declared before the lock so that the mutex is released before the record can go.
      const std::shared_ptr<Guarded> guarded = weak.lock();
      if (!guarded) return;
      period = guarded->timings.watchdog_period;
      std::scoped_lock lock(guarded->mutex);
      Shared& shared = guarded->shared;
      if (shared.closed) return;
      // Silence is zero until pulses begin, so a session without them isn't ended here.
      if (shared.socket && shared.silence() > guarded->timings.silence) shared.shut_session();
      stalled = shared.stalled(guarded->timings.stall);
    }
    // Called outside the lock, and only on a change, not at every period.
    if (stalled != was_stalled && repaint) repaint();
    was_stalled = stalled;
    std::this_thread::sleep_for(period);
  }
}

}  // namespace qm::connection
