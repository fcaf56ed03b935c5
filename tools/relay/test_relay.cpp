/*
 * Runs a small WebSocket relay inside the test's process, with switches that make it refuse, stay
 * silent or garble its traffic. One thread runs all the coroutines: accept_loop hands each
 * connection to serve, and answer checks the request and turns it into a host registration, a
 * viewer's join or the answer to a call. A join announces a call to the host, sleeps until the
 * answering connection wakes it, then splices the two sockets. Settings and records are shared
 * with the test's thread under a lock; registrations, calls and sockets belong to the io thread,
 * so the public methods post work that touches them.
 */
#include "tools/relay/test_relay.hpp"

#include <deque>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "client/relay/relay.hpp"
#include "protocol/pairing.hpp"
#include "tools/eventually.hpp"
#include "tools/http_opening.hpp"

namespace qm::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using relay::use_tuple;
using relay::WebSocket;
using Clock = std::chrono::steady_clock;

namespace {

// One WebSocket with its queue of texts, so that several tasks may talk to it in turn.
struct Peer {
  std::shared_ptr<WebSocket> socket;
  std::deque<std::string> outbox;
  // True while a drain is sending; say uses it to decide whether to start one.
  bool writing = false;
};

// Sends queued texts in order until the queue is empty or a send fails. Holding the peer by value
// keeps it alive while the coroutine is suspended.
asio::awaitable<void> drain(std::shared_ptr<Peer> peer) {
  peer->writing = true;
  while (!peer->outbox.empty()) {
    // Taken out of the queue before the send, because say may append to the queue while the send
    // is suspended.
    std::string text = std::move(peer->outbox.front());
    peer->outbox.pop_front();
    if (!co_await peer->socket->send_text(text)) break;
  }
  peer->writing = false;
}

// Call on the io thread only, since the queue has no lock. If a drain is already running, its loop
// picks up the new text.
void say(const std::shared_ptr<Peer>& peer, std::string text) {
  peer->outbox.push_back(std::move(text));
  if (!peer->writing)
    asio::co_spawn(peer->socket->tcp().get_executor(), drain(peer), asio::detached);
}

// The peer pointer also identifies the registration: host compares it to see whether the entry is
// still its own.
struct Registration {
  std::string id;
  std::string room;
  std::shared_ptr<Peer> peer;
};

struct PendingCall {
  std::string id;  // the host's relay id
  // Null until the host's answering connection arrives, which is how join tells an answer from a
  // timeout.
  std::shared_ptr<WebSocket> agent;
  // Cancelled to wake join early, either by an answer or by close_all.
  std::shared_ptr<asio::steady_timer> wake;
};

}  // namespace

struct TestRelay::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& context) : acceptor(context) {}

  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  bool stopped = false;  // io thread only

  // Everything below is shared with the test's thread.
  std::mutex lock;
  // 0 handles requests normally; any other value is the HTTP status that refuses them.
  unsigned status = 0;
  bool silent = false;
  // Nothing means the usual "room ..." greeting, while an empty list means no greeting at all.
  std::optional<std::vector<std::string>> host_texts;
  std::optional<std::string> ready;
  bool ready_binary = false;
  // Largest binary message sent toward a viewer; 0 forwards messages whole.
  std::size_t chunk = 0;
  bool chatter = false;
  std::vector<Request> requests;
  // Texts received from registered hosts, and from any connection held open in silent mode.
  std::vector<std::string> heard;
  // io thread only, but read for counts under the lock too.
  std::map<std::string, Registration> hosts;  // relay id -> registration
  std::map<std::string, PendingCall> calls;   // call id -> call
  // The upgraded sockets, kept so that close_all can abort them whatever their coroutine is
  // waiting for.
  std::vector<std::shared_ptr<WebSocket>> open;
  std::uint64_t next_call = 1;
  std::mt19937 random{std::random_device{}()};

  std::string new_room() {
    std::string room;
    for (int i = 0; i < 4; ++i) {
      room += pairing::CODE_ALPHABET[random() % pairing::CODE_ALPHABET.size()];
    }
    return room;
  }

  // `by` is left out of the search so that a computer registering again can keep the room it
  // already has.
  bool room_taken(const std::string& room, const std::string& by) {
    for (const auto& [id, host] : hosts) {
      if (host.room == room && id != by) return true;
    }
    return false;
  }

  // Drops closed sockets first, since the list's shared pointers would otherwise keep every past
  // connection in memory.
  void remember(std::shared_ptr<WebSocket> socket) {
    std::erase_if(open, [](const std::shared_ptr<WebSocket>& s) { return !s->tcp().is_open(); });
    open.push_back(std::move(socket));
  }

  asio::awaitable<void> accept_loop() {
    while (!stopped) {
      auto [error, socket] = co_await acceptor.async_accept(use_tuple);
      if (error) {
        if (stopped || error == asio::error::operation_aborted) co_return;
        // A single failed accept doesn't end the relay; only stopping or a cancelled accept does.
        continue;
      }
      // Each connection gets its own coroutine, so a slow handshake or a long call doesn't hold up
      // the next accept.
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Keeps Impl alive for as long as the connection is served; answer, host, join and splice run
    // inside this coroutine and rely on it.
    auto self = shared_from_this();
    if (tls) {
      asio::ssl::stream<tcp::socket> secure(std::move(socket), *tls);
      auto [error] = co_await secure.async_handshake(ssl::stream_base::server, use_tuple);
      if (error) co_return;
      co_await answer(std::move(secure));
    } else {
      co_await answer(std::move(socket));
    }
  }

  // A template so that plain and TLS streams share one path up to the upgrade, after which
  // WebSocket hides the difference.
  template <class Next>
  asio::awaitable<void> answer(Next next) {
    beast::flat_buffer buffer;
    auto opened = co_await read_opening(next, buffer);
    if (!opened) co_return;
    const std::string& path = opened->path;
    const std::string& token = opened->token;
    unsigned forced = 0;
    {
      std::lock_guard guard(lock);
      // Recorded before any decision, so refused attempts appear in requests() too.
      requests.push_back(Request{path, opened->authorization, Clock::now()});
      forced = status;
    }
    // Works on `next` by reference, so it can be used only until the stream is moved into the
    // WebSocket below.
    auto refuse = [&](unsigned code) { return testing::refuse(next, *opened, code); };
    if (forced != 0) {
      co_await refuse(forced);
      co_return;
    }

    // The request is judged fully before the upgrade, because an HTTP status can't be sent after
    // it.
    enum class Kind { Host, Join, Accept } kind;
    std::string id;
    std::string part;  // the room asked for, the room joined or the call answered
    if (path.starts_with("host/")) {
      kind = Kind::Host;
      const std::size_t query = path.find("?room=");
      if (query == std::string::npos) {
        co_await refuse(400);
        co_return;
      }
      // In "host/abc?room=K7" the query starts at 8, so the id is the 3 characters from 5, "abc",
      // and the room starts at 14, "K7". An empty room is allowed and gets a fresh one.
      id = path.substr(5, query - 5);
      part = path.substr(query + 6);
      // The id is derived from the token, so a connection can register only under the id its own
      // token yields.
      if (relay::id_for(token) != id) {
        co_await refuse(401);
        co_return;
      }
    } else if (path.starts_with("join/")) {
      kind = Kind::Join;
      part = path.substr(5);
      bool known = false;
      for (const auto& [host_id, host] : hosts) {
        // A viewer may name either the room or the host's relay id; from here on only the id is
        // used.
        if (host.room == part || host_id == part) {
          known = true;
          id = host_id;
          break;
        }
      }
      if (!known) {
        co_await refuse(404);
        co_return;
      }
    } else if (path.starts_with("accept/")) {
      kind = Kind::Accept;
      const std::size_t slash = path.find('/', 7);
      if (slash == std::string::npos) {
        co_await refuse(404);
        co_return;
      }
      // In "accept/abc/5" the second slash is at 10, giving the id "abc" and the call "5".
      id = path.substr(7, slash - 7);
      part = path.substr(slash + 1);
      if (relay::id_for(token) != id) {
        co_await refuse(401);
        co_return;
      }
      const auto found = calls.find(part);
      // The call must be waiting, belong to this host and have no agent yet; a second answer to
      // the same call gets 404.
      if (found == calls.end() || found->second.id != id || found->second.agent) {
        co_await refuse(404);
        co_return;
      }
    } else {
      co_await refuse(404);
      co_return;
    }

    websocket::stream<Next> stream(std::move(next));
    auto [accept_error] = co_await stream.async_accept(opened->request, use_tuple);
    if (accept_error) co_return;
    auto socket = std::make_shared<WebSocket>(std::move(stream));
    socket->set_limit(64 << 20);
    remember(socket);
    bool quiet = false;
    {
      std::lock_guard guard(lock);
      quiet = silent;
    }
    // Decided before the switch below, so a silent relay completes the upgrade but registers no
    // host and places no call.
    if (quiet) {
      // Holds the connection open without a word until the other side goes.
      while (true) {
        auto message = co_await socket->receive();
        if (!message || !*message) co_return;
        std::lock_guard guard(lock);
        if ((*message)->text) heard.push_back((*message)->data);
      }
    }
    switch (kind) {
      case Kind::Host:
        co_await host(std::move(socket), id, part);
        break;
      case Kind::Join:
        co_await join(std::move(socket), id);
        break;
      case Kind::Accept: {
        PendingCall& call = calls[part];
        // The agent's connection is handed over to the waiting join, which does all the further
        // work on it, so this coroutine can end.
        call.agent = std::move(socket);
        call.wake->cancel();
        break;
      }
    }
  }

  // Registers the host and serves its control connection until it closes. Every text is recorded,
  // but only "ping" gets a reply.
  asio::awaitable<void> host(std::shared_ptr<WebSocket> socket, std::string id, std::string asked) {
    auto peer = std::make_shared<Peer>();
    peer->socket = socket;
    // A newer registration of the same computer takes the place of the older.
    if (auto old = hosts.find(id); old != hosts.end()) old->second.peer->socket->abort();
    // If host A holds K7 and registers again asking for K7, it keeps it; host B asking for K7 gets
    // a new room instead.
    const std::string room = !asked.empty() && !room_taken(asked, id) ? asked : new_room();
    hosts[id] = Registration{id, room, peer};
    std::optional<std::vector<std::string>> texts;
    {
      std::lock_guard guard(lock);
      texts = host_texts;
    }
    if (texts) {
      // `texts` is this coroutine's own copy, so moving from it leaves the setting intact for the
      // next registration.
      for (std::string& text : *texts) say(peer, std::move(text));
    } else {
      say(peer, "room " + room);
    }
    while (true) {
      auto message = co_await socket->receive();
      if (!message || !*message) break;
      if (!(*message)->text) continue;
      bool quiet = false;
      {
        std::lock_guard guard(lock);
        heard.push_back((*message)->data);
        // Read again for each message, so turning silence on also stops the pongs of hosts already
        // registered.
        quiet = silent;
      }
      if ((*message)->data == "ping" && !quiet) say(peer, "pong");
    }
    // After a newer registration has replaced this one, the entry holds another peer and must
    // stay; erasing by id alone would remove the newer host.
    if (auto current = hosts.find(id); current != hosts.end() && current->second.peer == peer) {
      hosts.erase(current);
    }
  }

  // Pairs a viewer with the connection its host opens in answer to "call <id>", then forwards
  // between them until either ends.
  asio::awaitable<void> join(std::shared_ptr<WebSocket> viewer, std::string id) {
    const std::string call_id = std::to_string(next_call++);
    auto wake =
        std::make_shared<asio::steady_timer>(acceptor.get_executor(), std::chrono::seconds(10));
    calls[call_id] = PendingCall{id, nullptr, wake};
    say(hosts[id].peer, "call " + call_id);
    // Ends after ten seconds or on cancel. The wait's error is ignored because the agent pointer
    // tells the outcome: an answer after 2 seconds leaves it set, a timeout leaves it null.
    co_await wake->async_wait(use_tuple);
    std::shared_ptr<WebSocket> agent = calls[call_id].agent;
    // Removed before the splice, so a late answer to this call is refused with 404.
    calls.erase(call_id);
    if (!agent) {
      viewer->abort();
      co_return;
    }
    std::optional<std::string> text;
    bool binary = false;
    {
      std::lock_guard guard(lock);
      text = ready;
      binary = ready_binary;
    }
    // The viewer gets this message before any of the agent's data, because splicing starts only
    // once it is sent.
    const std::string first = text.value_or("ready " + id);
    const bool sent = binary
                          ? bool(co_await viewer->send_binary(ByteView(
                                reinterpret_cast<const std::uint8_t*>(first.data()), first.size())))
                          : bool(co_await viewer->send_text(first));
    if (!sent) {
      agent->abort();
      co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    // Runs both directions at once and returns when both have finished.
    co_await (splice(agent, viewer, true) && splice(viewer, agent, false));
  }

  // Binary messages from one side to the other; the first to end ends both.
  asio::awaitable<void> splice(std::shared_ptr<WebSocket> from, std::shared_ptr<WebSocket> to,
                               bool toward_viewer) {
    while (true) {
      auto message = co_await from->receive();
      if (!message || !*message) break;
      if ((*message)->text) continue;
      std::size_t cut = 0;
      bool noisy = false;
      // Splitting and noise apply only to what the viewer receives. Both settings are read for
      // each message, so a test can change them during a call.
      if (toward_viewer) {
        std::lock_guard guard(lock);
        cut = chunk;
        noisy = chatter;
      }
      if (noisy) {
        if (!co_await to->send_text("noise")) break;
        // Control frames are sent only when the socket gives access to a plain stream; otherwise
        // the text is the only noise.
        if (auto* plain = to->plain()) {
          co_await plain->async_ping({}, use_tuple);
          co_await plain->async_pong({}, use_tuple);
        }
      }
      const std::string& data = (*message)->data;
      // With a chunk of 4, a 10-byte message goes out as 4, 4 and 2. Without one the step is the
      // whole size, raised to at least 1.
      const std::size_t step = cut == 0 ? std::max<std::size_t>(data.size(), 1) : cut;
      bool ok = true;
      // The second condition lets an empty message through once, with n = 0; the size test alone
      // would drop it.
      for (std::size_t at = 0; at < data.size() || (at == 0 && data.empty()); at += step) {
        const std::size_t n = std::min(step, data.size() - at);
        if (!co_await to->send_binary(
                ByteView(reinterpret_cast<const std::uint8_t*>(data.data()) + at, n))) {
          ok = false;
          break;
        }
        if (data.empty()) break;
      }
      if (!ok) break;
    }
    co_await to->close();
    // Aborting both sockets ends the opposite splice as well, whose receive would otherwise keep
    // waiting.
    from->abort();
    to->abort();
  }

  // Runs on the io thread. `stopped` is set first so that accept_loop sees it when its accept
  // fails, and cancelling the timers lets waiting joins end without their ten seconds.
  void close_all() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& socket : open) socket->abort();
    open.clear();
    for (auto& [id, call] : calls) call.wake->cancel();
    hosts.clear();
  }
};

// Opening, binding and listening happen before the thread starts, so clients can connect as soon
// as the constructor returns, and a failure there throws with no thread running.
TestRelay::TestRelay(std::uint16_t port, std::optional<Identity> tls, const std::string& listen)
    : impl_(std::make_shared<Impl>(context_)), host_(listen) {
  const tcp::endpoint endpoint(asio::ip::make_address(listen), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // With port 0 the system picks a free port, so the real one is read back from the socket.
  port_ = impl_->acceptor.local_endpoint().port();
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->certificate));
    impl_->tls->use_private_key(asio::buffer(tls->private_key), ssl::context::pem);
    // The address must use the name in the certificate, or a client's host name check would fail.
    host_ = tls->host;
  }
  asio::co_spawn(context_, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

TestRelay::~TestRelay() {
  stop();
  // Makes run() return even if coroutines are still suspended, so that the join can finish.
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestRelay::address() const {
  if (impl_->tls) return "wss://" + host_ + ":" + std::to_string(port_);
  return "ws://" + host_ + ":" + std::to_string(port_);
}

// Posts the closing to the io thread, because close_all changes sockets, hosts and calls without
// the lock.
void TestRelay::stop() {
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(context_, [impl = impl_, &done] {
    impl->close_all();
    done.set_value();
  });
  if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return;
}

void TestRelay::set_status(unsigned status) {
  std::lock_guard guard(impl_->lock);
  impl_->status = status;
}

void TestRelay::set_silent(bool silent) {
  std::lock_guard guard(impl_->lock);
  impl_->silent = silent;
}

void TestRelay::set_host_texts(std::optional<std::vector<std::string>> texts) {
  std::lock_guard guard(impl_->lock);
  impl_->host_texts = std::move(texts);
}

// With no text the default "ready <id>" is sent; `binary` applies to the default as well.
void TestRelay::set_ready(std::optional<std::string> text, bool binary) {
  std::lock_guard guard(impl_->lock);
  impl_->ready = std::move(text);
  impl_->ready_binary = binary;
}

void TestRelay::set_chunk(std::size_t bytes) {
  std::lock_guard guard(impl_->lock);
  impl_->chunk = bytes;
}

void TestRelay::set_chatter(bool on) {
  std::lock_guard guard(impl_->lock);
  impl_->chatter = on;
}

void TestRelay::tell_hosts(const std::string& text) {
  // The text is captured by value because this call returns before the posted work runs.
  asio::post(context_, [impl = impl_, text] {
    for (auto& [id, host] : impl->hosts) say(host.peer, text);
  });
}

// Only aborts the sockets; each entry goes away when its host coroutine notices, so hosts() may
// still count them for a moment.
void TestRelay::close_hosts() {
  asio::post(context_, [impl = impl_] {
    for (auto& [id, host] : impl->hosts) host.peer->socket->abort();
  });
}

std::vector<TestRelay::Request> TestRelay::requests() {
  std::lock_guard guard(impl_->lock);
  return impl_->requests;
}

// Returns what was heard from hosts, not the texts given to set_host_texts, which are those the
// relay sends.
std::vector<std::string> TestRelay::host_texts() {
  std::lock_guard guard(impl_->lock);
  return impl_->heard;
}

// Counts on the io thread, where the map changes without the lock. It blocks for the answer, so it
// must not be called from that thread.
std::size_t TestRelay::hosts() {
  std::promise<std::size_t> count;
  auto future = count.get_future();
  asio::post(context_, [impl = impl_, &count] { count.set_value(impl->hosts.size()); });
  return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? future.get() : 0;
}

bool TestRelay::wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  return eventually(ready, limit);
}

}  // namespace qm::testing
