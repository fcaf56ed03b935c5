/*
 * Carries one browser's WebSocket from its greeting to its end. browser_socket takes a place,
 * reads the greeting, leaves the blocking pairing to a thread of its own and reports the number
 * and the outcome as JSON text. run_session then ties the socket to two session threads by two
 * pipes: frames leave as binary messages, and text messages come in. The coroutines try the pipes
 * and sleep on Bells, so a slow thread doesn't hold up the event loop.
 */
#include "agent/web/socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <semaphore>
#include <system_error>

#include "agent/agent.hpp"
#include "agent/session/session.hpp"
#include "agent/web/pipe.hpp"
#include "protocol/json/writer.hpp"

namespace qm::web {

namespace {

namespace websocket = beast::websocket;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

// How long one message to the browser may take to leave, as for a native viewer.
constexpr auto kWriteLimit = std::chrono::seconds(10);

std::counting_semaphore<kPlaces> places(kPlaces);

// A place of `places`, held from the socket's start to its very end.
class Place {
 public:
  // Doesn't wait: with no place free the result is empty at once.
  static std::optional<Place> take() {
    if (!places.try_acquire()) return std::nullopt;
    return Place();
  }
  // The source gives up its claim; otherwise moving a Place into the optional would release one
  // acquired place twice.
  Place(Place&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (held_) places.release();
  }

 private:
  Place() = default;
  bool held_ = true;
};

void print(std::string_view why) {
  std::fprintf(stderr, "browser viewer: %.*s\n", static_cast<int>(why.size()), why.data());
}

// Drops the connection when what it guards has not finished in time.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor executor, WebSocket& ws)
      : timer_(executor), ws_(&ws), fired_(std::make_shared<bool>(false)) {}
  // A timer handler may still be queued. With fired_ gone its weak pointer no longer locks, so it
  // leaves the WebSocket, which may be gone too, alone.
  ~Watchdog() { fired_.reset(); }

  void arm(asio::steady_timer::duration limit) {
    // Setting a new expiry cancels an earlier wait, whose handler then gets an error and returns.
    timer_.expires_after(limit);
    timer_.async_wait([ws = ws_, fired = std::weak_ptr<bool>(fired_)](beast::error_code ec) {
      auto alive = fired.lock();
      if (ec || !alive) return;
      *alive = true;
      beast::get_lowest_layer(*ws).close();
    });
  }
  void disarm() { timer_.cancel(); }
  bool fired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  WebSocket* ws_;
  std::shared_ptr<bool> fired_;
};

// A WebSocket allows one write at a time, and the watchdog has one timer, so callers must wait for
// each write before the next. The data isn't copied and must stay alive until then.
awaitable<beast::error_code> write(WebSocket& ws, Watchdog& dog, bool binary,
                                   asio::const_buffer data) {
  beast::error_code ec;
  ws.binary(binary);
  dog.arm(kWriteLimit);
  co_await ws.async_write(data, redirect_error(use_awaitable, ec));
  dog.disarm();
  co_return ec;
}

// The value goes in as it stands and must already be JSON: key number with "07", quotes included,
// gives {"number":"07"}.
std::string reply(std::string_view key, const std::string& json_value) {
  return "{\"" + std::string(key) + "\":" + json_value + "}";
}

std::string json_text(std::string_view text) {
  std::string out;
  json::Writer writer(out);
  writer.string(text);
  return out;
}

// What the pairing thread leaves for the socket.
struct Admission {
  // Guards all the fields below. number_done is also set when pairing ends without a number, or
  // the socket would wait for one forever.
  std::mutex mutex;
  std::optional<std::string> number;
  bool number_done = false;
  std::optional<Result<Credential>> result;
};

// Ends a session's threads however the socket ends, the server's shutdown included.
struct Ending {
  std::shared_ptr<session::ViewerSession> session;
  std::shared_ptr<Pipe<Bytes>> frames;
  std::shared_ptr<Pipe<Bytes>> messages;
  // When the loop is destroyed, a suspended coroutine runs no further code, only its locals'
  // destructors, so the closing has to happen here to free blocked threads.
  ~Ending() {
    if (session) session->close();
    if (frames) frames->close();
    if (messages) messages->close();
  }
};

awaitable<void> run_session(WebSocket& ws, Shared& shared, const Credential& credential) {
  auto executor = co_await asio::this_coro::executor;
  // A bell wakes one coroutine, so each waiter has its own. A pipe doesn't know who waits, so each
  // change rings all three and the waiters look again at their own conditions.
  Bell reader_bell(executor, shared.live), writer_bell(executor, shared.live),
      end_bell(executor, shared.live);
  auto ring = [a = reader_bell.ringer(), b = writer_bell.ringer(), c = end_bell.ringer()] {
    a();
    b();
    c();
  };
  std::shared_ptr<session::ViewerSession> session = shared.sessions(shared.agent, credential.id);
  agent::Presence presence = shared.agent->viewer_joined(credential.id);
  // At most two frames wait. When the browser is slow, the stream's thread blocks in send instead
  // of piling up old pictures.
  auto frames = std::make_shared<Pipe<Bytes>>(2, ring);
  auto messages = std::make_shared<Pipe<Bytes>>(kReadAhead, ring);
  Ending ending{session, frames, messages};
  auto loop_done = std::make_shared<std::atomic<bool>>(false);
  auto handler_done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The thread holds its own copies of the shared pointers, because at shutdown this coroutine's
    // frame can go before the thread ends.
    shared.crew->start([session, frames, loop_done, ring] {
      session::Sink sink = [&frames](ByteView framed) -> Result<void> {
        // The view is copied because the bytes are written after this call returns. A closed pipe
        // becomes an error for the stream.
        if (!frames->send(Bytes(framed.begin(), framed.end()))) return fail("left");
        return {};
      };
      (void)session->stream(sink);
      frames->close();
      // Set before the ring: the other way round, the waiter could wake, see false and sleep on
      // with no further ring to come.
      loop_done->store(true);
      ring();
    });
  } catch (const std::system_error&) {
    co_return;
  }
  try {
    // The viewer's messages in their order, on a thread of their own: handling one may wait
    // for the session's worker while the frames keep flowing.
    shared.crew->start([session, messages, frames, handler_done, ring] {
      // Ends when the pipe closes or a message is refused; either way the whole session is closed,
      // frames included.
      while (auto message = messages->receive()) {
        if (!session->handle(*message)) break;
      }
      session->close();
      frames->close();
      messages->close();
      handler_done->store(true);
      ring();
    });
  } catch (const std::system_error&) {
    handler_done->store(true);
  }

  Watchdog dog(executor, ws);
  bool writer_done = false;
  // The writer shares the reader's strand, so writer_done needs no lock. It uses this frame's
  // locals by reference, so run_session mustn't return normally before it is done.
  asio::co_spawn(
      executor,
      [&]() -> awaitable<void> {
        for (;;) {
          std::optional<Bytes> item;
          auto tried = frames->try_receive(item);
          if (tried == Pipe<Bytes>::Tried::Closed) break;
          if (tried == Pipe<Bytes>::Tried::Wait) {
            co_await writer_bell.wait();
            continue;
          }
          // Any error code ends the writer, including the one from a connection the watchdog
          // closed.
          if (co_await write(ws, dog, true, asio::buffer(*item))) break;
        }
        writer_done = true;
        // Wakes the reader, whatever it waits for.
        beast::get_lowest_layer(ws).cancel();
        messages->close();
      },
      asio::detached);

  beast::flat_buffer buffer;
  for (;;) {
    // Reads append to the buffer, so without this a message would carry the ones before it.
    buffer.clear();
    beast::error_code ec;
    co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
    if (ec) break;
    if (!ws.got_text()) continue;
    auto data = buffer.data();
    const auto* begin = static_cast<const std::uint8_t*>(data.data());
    Bytes message(begin, begin + data.size());
    // Wait leaves the message unmoved, so the same one can be tried again. Nothing is read
    // meanwhile, which holds back a browser that sends faster than its messages are handled.
    auto tried = messages->try_send(message);
    while (tried == Pipe<Bytes>::Tried::Wait) {
      co_await reader_bell.wait();
      tried = messages->try_send(message);
    }
    if (tried == Pipe<Bytes>::Tried::Closed) break;
  }
  // The end: the loop stops at its next turn, the pipes close, the threads are waited for.
  session->close();
  frames->close();
  messages->close();
  // Frees a writer still waiting on the socket, so the loop below can finish.
  beast::get_lowest_layer(ws).cancel();
  while (!(writer_done && loop_done->load() && handler_done->load())) co_await end_bell.wait();
}

}  // namespace

awaitable<void> browser_socket(WebSocket ws, std::shared_ptr<Shared> shared) {
  std::optional<Place> place = Place::take();
  if (!place) {
    beast::get_lowest_layer(ws).close();
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  Watchdog dog(executor, ws);

  beast::flat_buffer buffer;
  beast::error_code ec;
  dog.arm(kGreetingWait);
  co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
  dog.disarm();
  if (ec) {
    // The watchdog's close also surfaces as a read error, so it is asked first to name the real
    // cause.
    if (dog.fired()) {
      print("no greeting in time");
    } else if (ec == websocket::error::closed || ec == asio::error::eof) {
      print("left");
    } else {
      print(ec.message());
    }
    co_return;
  }
  if (buffer.size() > kGreetingLimit) {
    print("too much for a greeting");
    co_return;
  }
  const std::string greeting = beast::buffers_to_string(buffer.data());

  auto admission = std::make_shared<Admission>();
  Bell bell(executor, shared->live);
  try {
    // Detached, so it may outlive the socket and the server. It owns copies of what it uses, and
    // its ring does nothing once the coroutine or loop is gone.
    std::thread([agent = shared->agent, greeting, admission, ring = bell.ringer()] {
      auto send_number = [&](std::string n) {
        std::lock_guard lock(admission->mutex);
        admission->number = std::move(n);
        admission->number_done = true;
        ring();
      };
      auto result = browser_pairing(*agent, greeting, send_number);
      {
        std::lock_guard lock(admission->mutex);
        admission->number_done = true;
        admission->result = std::move(result);
      }
      ring();
    }).detach();  // ends when the owner's answer comes or its wait runs out
  } catch (const std::system_error& error) {
    print(error.what());
    co_return;
  }

  // Nothing is read from the browser meanwhile.
  std::optional<std::string> shown;
  for (;;) {
    {
      // The lock ends before the wait below. Held across a suspension, it would block the pairing
      // thread and might be unlocked on another thread.
      std::lock_guard lock(admission->mutex);
      if (admission->number_done) {
        shown = std::move(admission->number);
        break;
      }
    }
    co_await bell.wait();
  }
  // Empty when pairing ended without a number, as with a known credential or a wrong code.
  if (shown) {
    const std::string text = reply("number", json_text(*shown));
    if (auto failed = co_await write(ws, dog, false, asio::buffer(text))) {
      print(failed.message());
      co_return;
    }
  }
  std::optional<Result<Credential>> result;
  for (;;) {
    {
      std::lock_guard lock(admission->mutex);
      if (admission->result) {
        result = std::move(admission->result);
        break;
      }
    }
    co_await bell.wait();
  }
  if (!*result) {
    const std::string text = reply("error", json_text(result->error().message()));
    if (auto failed = co_await write(ws, dog, false, asio::buffer(text))) print(failed.message());
    co_return;
  }
  const Credential credential = **result;
  // Written before run_session starts the writer, so the credential reaches the browser ahead of
  // any frame.
  const std::string text = reply("credential", credential.to_json());
  if (auto failed = co_await write(ws, dog, false, asio::buffer(text))) {
    print(failed.message());
    co_return;
  }
  co_await run_session(ws, *shared, credential);
  beast::get_lowest_layer(ws).close();
}

}  // namespace qm::web
