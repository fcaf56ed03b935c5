/*
 * Runs the two background tasks as coroutines, each on a strand of its own, so socket and timer
 * need no lock. The account task loops in run: connection opens a socket, talk exchanges messages
 * until something fails, and run turns the error into a status and a wait. Inside talk a separate
 * reader coroutine only queues what arrives, while talk does the sending. New input, a queued
 * message and a stop all wake the task by cancelling its timer, after which it looks at the state
 * again. The link task is a simpler loop that ends once it has stored a session.
 */
#include "client/account/tasks.hpp"

#include <atomic>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/relay/relay.hpp"

namespace qm::account {

namespace asio = boost::asio;
using relay::use_tuple;
using relay::WebSocket;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The close code the service uses once a token is no longer good.
constexpr std::uint16_t kTokenRefused = 4401;
// A list of a hundred computers is a few tens of kilobytes.
constexpr std::size_t kMessageLimit = 4 << 20;

}  // namespace

// What a task and its handle share; everything but `stopped` belongs to the task's strand.
struct TaskHandle::Control {
  explicit Control(asio::any_io_executor executor) : strand(executor), timer(executor) {}
  asio::any_io_executor strand;
  std::atomic<bool> stopped{false};
  std::shared_ptr<WebSocket> socket;
  asio::steady_timer timer;  // the task's only wait, cancelled to wake it
};

// `stopped` is set at once, but socket and timer are touched only on the strand, so that part is
// posted. The posted handler holds Control itself, since the task may end before it runs. Moving
// control_ out makes a second call do nothing.
void TaskHandle::abort() {
  if (!control_) return;
  std::shared_ptr<Control> control = std::move(control_);
  control->stopped = true;
  asio::post(control->strand, [control] {
    if (control->socket) control->socket->abort();
    control->timer.cancel();
  });
}

namespace {

using Control = TaskHandle::Control;

// What the connection's one reader saw, in order.
struct Event {
  enum class Kind { Message, Ended, Refused, Failed };
  Kind kind = Kind::Message;
  WebSocket::Message message;
  std::optional<Error> error;
};

struct Events {
  std::deque<Event> queue;
  bool over = false;  // the reader is done
};

std::uint16_t close_code(WebSocket& socket) {
  if (auto* plain = socket.plain()) return plain->reason().code;
  if (auto* secure = socket.secure()) return secure->reason().code;
  return 0;
}

// Reads until the connection ends; a read is never cancelled, since a cancelled read leaves
// the stream unusable. Everything read goes onto `events` and wakes the task.
asio::awaitable<void> read_all(std::shared_ptr<Control> control, std::shared_ptr<WebSocket> socket,
                               std::shared_ptr<Events> events) {
  while (true) {
    auto received = co_await socket->receive();
    Event event;
    if (!received) {
      event.kind = Event::Kind::Failed;
      event.error = std::move(received).error();
    } else if (!*received) {
      event.kind = close_code(*socket) == kTokenRefused ? Event::Kind::Refused : Event::Kind::Ended;
    } else {
      event.message = std::move(**received);
    }
    // Whatever isn't a message ends the reader. The event is queued before the timer is cancelled,
    // so the woken task finds it.
    const bool last = event.kind != Event::Kind::Message;
    events->queue.push_back(std::move(event));
    control->timer.cancel();
    if (last) break;
  }
  events->over = true;
}

// Sleeps on the task's timer; true when the task should go on.
asio::awaitable<bool> pause(std::shared_ptr<Control> control, SteadyClock::duration wait) {
  const auto until = SteadyClock::now() + wait;
  // The timer is also cancelled for queued messages, so a wake-up alone doesn't end the pause: it
  // sleeps again until the same fixed moment unless the task was stopped.
  while (!control->stopped && SteadyClock::now() < until) {
    control->timer.expires_at(until);
    co_await control->timer.async_wait(use_tuple);
  }
  co_return !control->stopped;
}

struct AccountTask {
  std::shared_ptr<Control> control;
  Session session;
  std::string name;
  std::shared_ptr<Shared> shared;
  window::Handle window;
  Timings timings;

  // One connection, from opening to its failure.
  asio::awaitable<Error> connection() {
    relay::Limits limits;
    limits.connect = timings.connect;
    auto opened = co_await relay::connect_relay("account", session.token, limits);
    if (!opened) co_return std::move(opened).error();
    std::shared_ptr<WebSocket> socket = *opened;
    // Stored before `stopped` is checked: an abort during the opening found no socket to close and
    // is caught by the check, while a later one finds this socket.
    control->socket = socket;
    if (control->stopped) co_return fail("stopped");
    socket->set_limit(kMessageLimit);
    Error ended = co_await talk(socket);
    // The reader may still be waiting in receive. It has its own references to socket and events,
    // so it can finish after this coroutine has moved on.
    socket->abort();
    control->socket.reset();
    co_return ended;
  }

  asio::awaitable<Error> talk(std::shared_ptr<WebSocket> socket) {
    // What was queued while disconnected goes; the merge after the next list carries
    // the changes among it.
    shared->outgoing->take_all();
    auto hello = seal_box(cipher(session.key), BoxKind::Name, name);
    if (!hello) co_return std::move(hello).error();
    if (auto sent = co_await socket->send_text(text(Value::with("name", Value(*hello)))); !sent) {
      co_return std::move(sent).error();
    }
    auto events = std::make_shared<Events>();
    asio::co_spawn(control->strand, read_all(control, socket, events), asio::detached);
    bool ping_sent = false;
    while (!control->stopped) {
      // Each thing handled starts a new period of silence. With the default 25 s, a quiet
      // connection gets a ping after 25 s and fails with "no answer" after 50 s. Sending a queued
      // message moves the deadline too, but only something received clears ping_sent.
      const auto deadline = SteadyClock::now() + timings.silence;
      // One turn: the first of a message from the service, a queued message, the deadline.
      while (!control->stopped) {
        // One item per turn: what the reader queued goes first, then an outgoing message, then the
        // deadline.
        if (!events->queue.empty()) {
          Event event = std::move(events->queue.front());
          events->queue.pop_front();
          ping_sent = false;
          switch (event.kind) {
            case Event::Kind::Failed:
              co_return std::move(*event.error);
            case Event::Kind::Refused:
              co_return relay::SignedOut::error();
            case Event::Kind::Ended:
              co_return fail("connection ended");
            case Event::Kind::Message:
              break;
          }
          // A pong or a binary message counts only as a sign of life.
          if (!event.message.text || event.message.data == "pong") break;
          auto value = Value::parse(event.message.data);
          if (!value) co_return std::move(value).error();
          auto replies = receive(session, *shared, *value);
          if (!replies) co_return std::move(replies).error();
          for (const Value& reply : *replies) {
            if (auto sent = co_await socket->send_text(text(reply)); !sent) {
              co_return std::move(sent).error();
            }
          }
          window.request_repaint();
          break;
        }
        if (auto queued = shared->outgoing->take()) {
          if (auto sent = co_await socket->send_text(text(*queued)); !sent) {
            co_return std::move(sent).error();
          }
          break;
        }
        if (SteadyClock::now() >= deadline) {
          if (ping_sent) co_return fail("no answer");
          ping_sent = true;
          if (auto sent = co_await socket->send_text("ping"); !sent) {
            co_return std::move(sent).error();
          }
          break;
        }
        // Nothing suspends between the checks above and this wait, so on the strand no wake-up can
        // slip in between and be lost.
        control->timer.expires_at(deadline);
        co_await control->timer.async_wait(use_tuple);
      }
    }
    co_return fail("stopped");
  }

  asio::awaitable<void> run() {
    // The queue wakes this task from the window thread.
    shared->outgoing->on_put([weak = std::weak_ptr<Control>(control)] {
      if (auto c = weak.lock()) asio::post(c->strand, [c] { c->timer.cancel(); });
    });
    unsigned delay = 1;
    while (!control->stopped) {
      Error error = co_await connection();
      if (control->stopped) co_return;
      const bool refused = relay::SignedOut::matches(error);
      SyncStatus before;
      {
        std::lock_guard lock(shared->mutex);
        // A dropped account ends the task with its status left as it is.
        if (shared->state.dropped) co_return;
        before = shared->state.status;
        shared->state.status = refused ? SyncStatus::SignedOut : SyncStatus::Retrying;
      }
      window.request_repaint();
      if (refused) co_return;
      // A connection that had reached Synced starts the waits over at 1 unit. Otherwise they
      // double: failures from the start wait 2, 4, 8, 16, 32 and then 60 units with the default
      // maximum.
      delay = before == SyncStatus::Synced ? 1 : std::min(delay * 2, timings.backoff_max);
      if (!co_await pause(control, timings.backoff_unit * delay)) co_return;
    }
  }
};

// The parameter keeps the AccountTask alive; run, connection and talk are members that use it
// across their suspensions.
asio::awaitable<void> run_account(std::shared_ptr<AccountTask> task) {
  co_await task->run();
}

asio::awaitable<void> link_task(std::shared_ptr<Control> control, std::string id, Key key,
                                std::shared_ptr<Invitation::Cell> result, window::Handle window,
                                Timings timings) {
  relay::Limits limits;
  limits.connect = timings.connect;
  const Cipher link_key = cipher(key);
  // Each try uses the same id and key, so the link already handed out still fits after a
  // reconnection. The wait between tries doesn't grow.
  while (!control->stopped) {
    auto opened = co_await relay::connect_relay("link/" + id, std::nullopt, limits);
    if (control->stopped) co_return;
    if (opened) {
      std::shared_ptr<WebSocket> socket = *opened;
      control->socket = socket;
      socket->set_limit(kMessageLimit);
      while (!control->stopped) {
        auto received = co_await socket->receive();
        if (!received || !*received) break;
        if (!(*received)->text) continue;
        auto session = open_sign_in(link_key, (*received)->data);
        // A box that link_key can't open drops the connection and leads to the pause and another
        // try, while a binary message is just skipped.
        if (!session) break;
        socket->abort();
        control->socket.reset();
        if (control->stopped) co_return;
        {
          std::lock_guard lock(result->first);
          result->second = std::move(*session);
        }
        window.request_repaint();
        co_return;
      }
      socket->abort();
      control->socket.reset();
    }
    if (!co_await pause(control, timings.link_retry)) co_return;
  }
}

}  // namespace

TaskHandle spawn_account_task(std::string token, Key key, std::string computer_name,
                              std::shared_ptr<Shared> shared, window::Handle window,
                              Timings timings) {
  auto control = std::make_shared<Control>(relay::runtime().strand());
  auto task = std::make_shared<AccountTask>(AccountTask{control, Session{std::move(token), key},
                                                        std::move(computer_name), std::move(shared),
                                                        std::move(window), timings});
  asio::co_spawn(control->strand, run_account(std::move(task)), asio::detached);
  return TaskHandle(control);
}

TaskHandle spawn_link_task(std::string id, Key key, std::shared_ptr<Invitation::Cell> result,
                           window::Handle window, Timings timings) {
  auto control = std::make_shared<Control>(relay::runtime().strand());
  asio::co_spawn(
      control->strand,
      link_task(control, std::move(id), key, std::move(result), std::move(window), timings),
      asio::detached);
  return TaskHandle(control);
}

}  // namespace qm::account
