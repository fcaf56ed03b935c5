/*
 * Keeps this computer registered with the relay and answers the calls announced there. host_task
 * registers again and again with a pause between; each registration runs receive_loop and
 * keep_alive side by side until one ends their shared Attempt, and an announced call gets its own
 * call_task, which bridges the relay to a local port. The tasks run on one strand, so State needs
 * locks only for the room and the owner's report, which other threads touch. Host::abort posts the
 * end to that strand, and the tasks look at `stopped` after connecting or pausing.
 */
#include <cstdio>
#include <mutex>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/relay/relay.hpp"

namespace qm::relay {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One answered call: what its owner closes when the host goes.
struct Call {
  std::shared_ptr<tcp::socket> local;
  std::shared_ptr<WebSocket> socket;

  void abort() {
    boost::system::error_code ignored;
    if (local) local->close(ignored);
    if (socket) socket->abort();
  }
};

// One registration's receive loop and its keep-alive, on the host's strand.
struct Attempt {
  explicit Attempt(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;
  Clock::time_point last = Clock::now();
  bool over = false;
  std::optional<Error> error;

  void end(Error why) {
    // The first reason is kept, as later errors may only follow from it.
    if (!error) error = std::move(why);
    over = true;
    // Wakes keep_alive, which would otherwise sleep on and hold up register_once.
    timer.cancel();
  }
};

}  // namespace

struct Host::State {
  explicit State(asio::any_io_executor executor) : strand(executor), sleep(executor) {}

  asio::any_io_executor strand;
  mutable std::mutex room_lock;
  std::optional<std::string> room;  // the only field other threads read

  // The owner's report, cleared when the host is dropped: the task may still finish a step
  // after that, and must not call into an owner that is gone.
  std::mutex report_lock;
  Report owner_report;
  void report(std::string_view line) {
    // The callback runs under the lock, so Host::abort waits for a report in progress. For the
    // same reason the callback must not drop the Host itself.
    std::lock_guard lock(report_lock);
    if (owner_report) owner_report(line);
  }

  // The rest belongs to the strand.
  bool stopped = false;
  std::shared_ptr<WebSocket> registration;
  asio::steady_timer sleep;
  std::vector<std::weak_ptr<Call>> calls;

  void set_room(std::optional<std::string> value) {
    std::lock_guard lock(room_lock);
    room = std::move(value);
  }
};

namespace {

void to_standard_error(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

asio::awaitable<void> call_task(std::shared_ptr<Host::State> state, std::shared_ptr<Call> call,
                                std::string path, std::string secret, std::uint16_t port,
                                Limits limits, Report report) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The viewer port first: a call that can't reach it is not answered at all.
  call->local = std::make_shared<tcp::socket>(executor);
  auto [error] = co_await call->local->async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  // An abort during the wait has closed the socket, which is no error to report.
  if (state->stopped) co_return;
  if (error) {
    report("relay call: " +
           Error::from_errno("can't reach this computer's viewer port", error.value()).text());
    co_return;
  }
  Result<std::shared_ptr<WebSocket>> opened = co_await connect_relay(path, secret, limits);
  // While this connection was being made call->socket was empty, so an abort could not reach it;
  // the flag is what ends the call.
  if (state->stopped) co_return;
  if (!opened) {
    report("relay call: " + opened.error().text());
    call->abort();
    co_return;
  }
  call->socket = *opened;
  call->socket->set_limit(limits.bridge_message);
  // From here the bridge owns the local socket, and Call::abort reaches it only by way of
  // call->socket.
  tcp::socket local = std::move(*call->local);
  co_await bridge_call(call->socket, std::move(local));
}

// A message is a word, a space and the rest: "call abc" leads to the path "accept/", the id and
// "/abc". Text without a space and unknown words are ignored.
void handle_text(const std::shared_ptr<Host::State>& state, const std::string& text,
                 const std::string& id, const std::string& secret, std::string& room,
                 std::uint16_t port, const Limits& limits, const Report& report) {
  const std::size_t space = text.find(' ');
  if (space == std::string::npos) return;
  const std::string_view word = std::string_view(text).substr(0, space);
  const std::string rest = text.substr(space + 1);
  if (word == "room") {
    // What the relay names goes into later paths as it is, so it must be fit for one.
    if (!valid_room(rest, true)) {
      report("relay: the relay named a room that can't be used");
      return;
    }
    // Refers to host_task's variable, so the next registration asks for the same room again.
    room = rest;
    state->set_room(rest);
  } else if (word == "call") {
    if (!valid_room(rest)) {
      report("relay: the relay announced a call that can't be answered");
      return;
    }
    // Finished calls are swept out whenever a new one comes, so that the list doesn't grow without
    // end.
    std::erase_if(state->calls, [](const std::weak_ptr<Call>& call) { return call.expired(); });
    auto call = std::make_shared<Call>();
    state->calls.push_back(call);
    asio::co_spawn(
        state->strand,
        call_task(state, call, "accept/" + id + "/" + rest, secret, port, limits, report),
        asio::detached);
  }
}

asio::awaitable<void> receive_loop(std::shared_ptr<Host::State> state,
                                   std::shared_ptr<WebSocket> socket,
                                   std::shared_ptr<Attempt> attempt, std::string id,
                                   std::string secret, std::string& room, std::uint16_t port,
                                   Limits limits, Report report) {
  while (!attempt->over) {
    Result<std::optional<WebSocket::Message>> message = co_await socket->receive();
    if (attempt->over) break;
    if (!message) {
      attempt->end(std::move(message).error());
      break;
    }
    if (!*message) {
      attempt->end(fail("connection ended"));
      break;
    }
    // Set before the cancel, so that keep_alive wakes to the new time. Binary messages count as a
    // sign of life too.
    attempt->last = Clock::now();
    attempt->timer.cancel();
    if ((*message)->text)
      handle_text(state, (*message)->data, id, secret, room, port, limits, report);
  }
}

asio::awaitable<void> keep_alive(std::shared_ptr<WebSocket> socket,
                                 std::shared_ptr<Attempt> attempt, Limits limits) {
  while (!attempt->over) {
    // If silence is 60 s and a message comes at 10 s, the wait is cancelled and set again for 70
    // s.
    attempt->timer.expires_at(attempt->last + limits.silence);
    co_await attempt->timer.async_wait(use_tuple);
    if (attempt->over) break;
    if (Clock::now() < attempt->last + limits.silence) continue;
    // A text, not a WebSocket ping: the relay answers it with a message of its own.
    const Clock::time_point pinged = Clock::now();
    Result<void> sent = co_await socket->send_text("ping");
    if (attempt->over) break;
    if (!sent) {
      // end comes before abort, so that the receive loop finds `over` set and stops without an
      // error of its own.
      attempt->end(std::move(sent).error());
      socket->abort();
      break;
    }
    // Any message counts as the answer; one may also come while the wait is set up.
    while (!attempt->over && attempt->last < pinged && Clock::now() < pinged + limits.ping_answer) {
      attempt->timer.expires_at(pinged + limits.ping_answer);
      co_await attempt->timer.async_wait(use_tuple);
    }
    if (attempt->over) break;
    if (attempt->last < pinged) {
      attempt->end(fail("no answer"));
      socket->abort();
      break;
    }
  }
}

asio::awaitable<Error> register_once(std::shared_ptr<Host::State> state, std::string secret,
                                     std::string& room, std::uint16_t port, Limits limits,
                                     Report report) {
  const std::string id = id_for(secret);
  Result<std::shared_ptr<WebSocket>> opened =
      co_await connect_relay("host/" + id + "?room=" + room, secret, limits);
  if (!opened) co_return std::move(opened).error();
  // An abort during the connecting found no registration to close. Nothing waits between this test
  // and the assignment below, so on the strand no abort can slip in.
  if (state->stopped) co_return fail("stopped");
  std::shared_ptr<WebSocket> socket = *opened;
  socket->set_limit(limits.control_message);
  state->registration = socket;
  auto attempt = std::make_shared<Attempt>(state->strand);
  using namespace asio::experimental::awaitable_operators;
  // The operator waits for both loops, so each has to make the other stop, through Attempt::end or
  // by aborting the socket.
  co_await (receive_loop(state, socket, attempt, id, secret, room, port, limits, report) &&
            keep_alive(socket, attempt, limits));
  state->registration.reset();
  socket->abort();
  co_return attempt->error.value_or(fail("connection ended"));
}

asio::awaitable<void> host_task(std::shared_ptr<Host::State> state, std::string secret,
                                std::string room, std::uint16_t port, Limits limits,
                                Report report) {
  // A room from an old or edited state file that can't go into a path asks for a new one.
  if (!valid_room(room, true)) room.clear();
  unsigned backoff = 1;
  while (!state->stopped) {
    const Clock::time_point began = Clock::now();
    Error ended = co_await register_once(state, secret, room, port, limits, report);
    if (state->stopped) break;
    report("relay: " + ended.text());
    // Only what Host::room shows is cleared; the local room is kept for the next attempt.
    state->set_room(std::nullopt);
    // backoff starts at 1, so quick failures pause for 2, 4, then 8 units, up to backoff_max.
    backoff = next_backoff(backoff, Clock::now() - began, limits);
    state->sleep.expires_after(limits.backoff_unit * backoff);
    co_await state->sleep.async_wait(use_tuple);
  }
}

}  // namespace

unsigned next_backoff(unsigned previous, Clock::duration lasted, const Limits& limits) {
  // The time spent connecting is part of `lasted`.
  if (lasted > limits.standing) return 1;
  return std::min(previous * 2, limits.backoff_max);
}

Host Host::start(std::string secret, std::string room, std::uint16_t viewer_port, Limits limits,
                 Report report) {
  if (!report) report = to_standard_error;
  auto state = std::make_shared<State>(runtime().strand());
  state->owner_report = std::move(report);
  Report gated = [weak = std::weak_ptr<State>(state)](std::string_view line) {
    if (std::shared_ptr<State> alive = weak.lock()) alive->report(line);
  };
  asio::co_spawn(
      state->strand,
      host_task(state, std::move(secret), std::move(room), viewer_port, limits, std::move(gated)),
      asio::detached);
  return Host(std::move(state));
}

Host& Host::operator=(Host&& other) noexcept {
  if (this != &other) {
    // Without this the task of the host held so far would run on with no owner.
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}

Host::~Host() {
  abort();
}

// Returns without waiting for the tasks. state_ is moved out, so a second call does nothing, and
// the posted function keeps the state alive until it has run.
void Host::abort() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  {
    // Once this lock is released no report reaches the owner any more.
    std::lock_guard lock(state->report_lock);
    state->owner_report = nullptr;
  }
  asio::post(state->strand, [state] {
    state->stopped = true;
    if (state->registration) state->registration->abort();
    state->sleep.cancel();
    for (const std::weak_ptr<Call>& weak : state->calls) {
      if (auto call = weak.lock()) call->abort();
    }
    state->calls.clear();
  });
}

std::optional<std::string> Host::room() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->room_lock);
  // A copy taken under the lock; nothing while no room has been named or the registration is down.
  return state_->room;
}

}  // namespace qm::relay
