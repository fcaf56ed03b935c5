/*
 * Runs an in-memory account service on a loopback port: one background thread accepts TCP
 * connections, upgrades them to WebSockets and answers the messages of devices. accept_loop()
 * starts serve() for a connection, which screens the opening and then reads in serve_device() or
 * serve_link() until the socket ends. Texts for a client go through say() into its outbox, and
 * drain() writes them in order. Accounts, devices and links are touched on that thread alone, so
 * the public methods post work there with on_thread() and block for the result, while mode
 * switches and counters are atomics used directly.
 */
#include "tools/account_double/account_double.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>

#include "client/account/value.hpp"
#include "client/relay/relay.hpp"
#include "protocol/pairing.hpp"
#include "tools/eventually.hpp"
#include "tools/http_opening.hpp"

namespace qm::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using account::Value;
using asio::ip::tcp;
using relay::use_tuple;
using relay::WebSocket;
using Clock = std::chrono::steady_clock;

namespace {

// Lies in the 4000-4999 range that WebSocket leaves to applications. end_token() closes with it,
// so a device can tell a revoked token from a dropped connection.
constexpr std::uint16_t kTokenRefused = 4401;

// One WebSocket with its queue of texts, written one at a time.
struct Peer {
  std::shared_ptr<WebSocket> socket;
  std::deque<std::string> outbox;
  bool writing = false;
  std::optional<std::uint16_t> closing;  // sent once the outbox is empty
};

// Takes the peer by value so that it outlives each suspended write. A failed send ends the loop
// and leaves the remaining texts unsent.
asio::awaitable<void> drain(std::shared_ptr<Peer> peer) {
  peer->writing = true;
  while (!peer->outbox.empty()) {
    // Moved into the coroutine frame before the write, so the text stays alive while say() appends
    // to the outbox during the suspension.
    std::string text = std::move(peer->outbox.front());
    peer->outbox.pop_front();
    if (!co_await peer->socket->send_text(text)) break;
  }
  // Checked only after the outbox loop, so texts queued before shut() go out ahead of the close
  // message. When plain() gives null, no close code is sent and the socket is just aborted.
  if (peer->closing) {
    if (auto* plain = peer->socket->plain()) {
      co_await plain->async_close(websocket::close_reason(*peer->closing), use_tuple);
    }
    peer->socket->abort();
  }
  peer->writing = false;
}

// Texts offered after shut() are dropped. If a drain is already running it picks up the new text
// in its own loop, so no second writer is started.
void say(const std::shared_ptr<Peer>& peer, std::string text) {
  if (peer->closing) return;
  peer->outbox.push_back(std::move(text));
  if (!peer->writing)
    asio::co_spawn(peer->socket->tcp().get_executor(), drain(peer), asio::detached);
}

// The first close code wins; later calls change nothing. A running drain sees the code once its
// outbox is empty, otherwise one is started just to send the close.
void shut(const std::shared_ptr<Peer>& peer, std::uint16_t code) {
  if (peer->closing) return;
  peer->closing = code;
  if (!peer->writing)
    asio::co_spawn(peer->socket->tcp().get_executor(), drain(peer), asio::detached);
}

// Accepts exactly 32 lowercase hex digits; an uppercase 'A' or a 31-character id is refused.
bool link_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

struct AccountDouble::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& context) : acceptor(context) {}

  struct Device {
    std::string id;
    std::string account;
    // Empty until the device sends its "name"; devices_text() leaves out such a device.
    std::optional<std::string> name_box;
    // Goes false when the token ends. The entry stays in the map, so later openings with the token
    // get 401 and its account can still be looked up.
    bool live = true;
  };
  struct List {
    std::uint64_t version = 0;
    std::string box;
  };
  struct Connection {
    std::shared_ptr<Peer> peer;
    std::string token;
  };

  tcp::acceptor acceptor;
  // A plain bool, unlike the atomics below, because close_all(), accept_loop() and serve() all use
  // it on the io thread.
  bool stopped = false;
  std::atomic<unsigned> status{0};
  std::atomic<bool> silent{false};
  std::atomic<bool> stall{false};
  std::atomic<std::size_t> violations{0};
  std::atomic<std::size_t> openings{0};

  // The rest belongs to the io thread.
  std::map<std::string, Device> devices;  // by token
  std::map<std::string, List> lists;      // by account
  std::vector<Connection> connections;
  // A multimap because several sockets may hold the same link id at once; deliver() sends to each
  // of them.
  std::multimap<std::string, std::shared_ptr<Peer>> links;  // by link id
  std::map<std::string, std::string> pending;               // link id -> box not yet sent
  std::map<std::string, std::vector<std::string>> heard;    // by token
  // Holding the sockets here keeps them open and unanswered; letting them go out of scope would
  // close them, and the client would see a disconnect instead of a stall.
  std::vector<std::shared_ptr<tcp::socket>> stalled;
  std::uint64_t next = 1;

  // Falls back to the counter when no random id is available, which still gives a distinct token
  // since `next` grows with each call. Device ids take their number from the same counter.
  std::string make_token(const std::string& account_id) {
    std::string token = "token-" + pairing::random_id().value_or(std::to_string(next));
    devices[token] = Device{"device-" + std::to_string(next), account_id, std::nullopt, true};
    ++next;
    return token;
  }

  std::string list_text(const std::string& account_id) {
    const List& list = lists[account_id];
    Value::Object vault;
    vault.emplace("box", Value(list.box));
    vault.emplace("version", Value(list.version));
    return account::text(Value::with("vault", Value(std::move(vault))));
  }

  // `you` is the id of the device receiving the text, so the message must be built separately for
  // each recipient.
  std::string devices_text(const std::string& account_id, const std::string& you) {
    Value::Array list;
    for (const auto& [token, device] : devices) {
      if (device.account != account_id || !device.live || !device.name_box) continue;
      Value::Object record;
      record.emplace("id", Value(device.id));
      record.emplace("name", Value(*device.name_box));
      list.emplace_back(std::move(record));
    }
    Value::Object message;
    message.emplace("devices", Value(std::move(list)));
    message.emplace("you", Value(you));
    return account::text(Value(std::move(message)));
  }

  // Reaches every connection of the account, including the one whose message caused the change and
  // those that have not sent a name yet.
  void tell_account(const std::string& account_id, bool list, bool device_list) {
    for (const Connection& c : connections) {
      const Device& device = devices[c.token];
      if (device.account != account_id) continue;
      if (list) say(c.peer, list_text(account_id));
      if (device_list) say(c.peer, devices_text(account_id, device.id));
    }
  }

  void end_token(const std::string& token) {
    auto found = devices.find(token);
    if (found == devices.end()) return;
    // Must come before tell_account(), so the list sent to the other devices no longer contains
    // this one. The ended connections are already closing by then, so say() skips them.
    found->second.live = false;
    for (const Connection& c : connections) {
      if (c.token == token) shut(c.peer, kTokenRefused);
    }
    tell_account(found->second.account, false, true);
  }

  // The version rises by one on each store, and the sender of a put learns of its success from
  // this broadcast, as it gets no separate reply.
  void store(const std::string& account_id, const std::string& box) {
    List& list = lists[account_id];
    list.version += 1;
    list.box = box;
    tell_account(account_id, true, false);
  }

  void deliver(const std::string& link, const std::string& box) {
    auto [begin, end] = links.equal_range(link);
    if (begin == end) {
      // One box is kept per link: a second delivery before anyone connects replaces the first.
      pending[link] = box;
      return;
    }
    for (auto it = begin; it != end; ++it) say(it->second, box);
  }

  asio::awaitable<void> accept_loop() {
    while (!stopped) {
      auto [error, socket] = co_await acceptor.async_accept(use_tuple);
      // Closing the acceptor makes the waiting accept fail, which ends the loop here; other accept
      // errors are passed over so that one bad connection does not stop the service.
      if (error) {
        if (stopped || error == asio::error::operation_aborted) co_return;
        continue;
      }
      if (stall) {
        stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        continue;
      }
      asio::co_spawn(acceptor.get_executor(), serve(shared_from_this(), std::move(socket)),
                     asio::detached);
    }
  }

  // Static with an owning `self`, so the state lives as long as the coroutine does, whatever
  // happens to the object that started it.
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket) {
    beast::flat_buffer buffer;
    auto opened = co_await read_opening(socket, buffer);
    if (!opened) co_return;
    const std::string& path = opened->path;
    auto refuse = [&](unsigned code) { return testing::refuse(socket, *opened, code); };
    const bool is_account = path == "account";
    const bool is_link = path.starts_with("link/");
    // Refused before the count below, so unknown paths do not appear in openings(), while forced
    // failures, bad tokens and bad link ids do.
    if (!is_account && !is_link) {
      co_await refuse(404);
      co_return;
    }
    ++self->openings;
    if (const unsigned forced = self->status; forced != 0) {
      co_await refuse(forced);
      co_return;
    }
    const std::string& token = opened->token;
    // Skips the five characters of "link/", leaving the bare id for link_id() to check.
    const std::string link = is_link ? path.substr(5) : std::string();
    if (is_account) {
      auto found = self->devices.find(token);
      if (found == self->devices.end() || !found->second.live) {
        co_await refuse(401);
        co_return;
      }
    } else if (!link_id(link)) {
      co_await refuse(404);
      co_return;
    }

    // Takes the socket over, so `refuse`, which refers to it, can be used only above this point.
    websocket::stream<tcp::socket> stream(std::move(socket));
    auto [accept_error] = co_await stream.async_accept(opened->request, use_tuple);
    if (accept_error) co_return;
    auto peer = std::make_shared<Peer>();
    peer->socket = std::make_shared<WebSocket>(std::move(stream));
    peer->socket->set_limit(16 << 20);
    // close_all() may have run while the upgrade was suspended. This peer was in no list then and
    // was not aborted, so it has to leave by itself.
    if (self->stopped) co_return;
    if (is_link) {
      co_await self->serve_link(peer, link);
    } else {
      self->connections.push_back(Connection{peer, token});
      co_await self->serve_device(peer, token);
      // Removes by peer and not by token, since one token may have several connections open.
      std::erase_if(self->connections, [&](const Connection& c) { return c.peer == peer; });
    }
    peer->socket->abort();
  }

  asio::awaitable<void> serve_link(std::shared_ptr<Peer> peer, std::string link) {
    // Registered before the pending box is looked up. The iterator is kept so that the end of this
    // connection erases its own entry and not others with the same id.
    const auto entry = links.emplace(link, peer);
    if (auto waiting = pending.find(link); waiting != pending.end()) {
      say(peer, waiting->second);
      pending.erase(waiting);
    }
    // Incoming link messages are discarded; reading goes on only to notice when the connection
    // ends.
    while (true) {
      auto message = co_await peer->socket->receive();
      if (!message || !*message) break;
    }
    links.erase(entry);
  }

  asio::awaitable<void> serve_device(std::shared_ptr<Peer> peer, std::string token) {
    // Belongs to the connection and not the device: after a reconnect the device has to send its
    // name again before other requests.
    bool named = false;
    while (true) {
      auto message = co_await peer->socket->receive();
      if (!message || !*message) break;
      // Binary messages count as violations and never reach heard().
      if (!(*message)->text) {
        ++violations;
        continue;
      }
      const std::string& data = (*message)->data;
      // Recorded before the checks below, so a test can see what a device sent even in silent mode
      // or after its token ended. Those ignored messages are not counted as violations.
      heard[token].push_back(data);
      if (silent) continue;
      if (!devices[token].live) continue;
      // Handled ahead of the JSON parsing, so a ping is valid even before the name.
      if (data == "ping") {
        say(peer, "pong");
        continue;
      }
      if (!handle(peer, token, data, named)) ++violations;
    }
  }

  // One JSON message of a device; false when it breaks the contract.
  bool handle(const std::shared_ptr<Peer>& peer, const std::string& token, const std::string& data,
              bool& named) {
    auto parsed = Value::parse(data);
    // A message is an object with exactly one key, which names the request.
    if (!parsed || !parsed->object() || parsed->object()->size() != 1) return false;
    const auto& [key, value] = *parsed->object()->begin();
    // The reference stays valid when make_token() adds a device below, because inserting into a
    // std::map does not move its elements.
    Device& device = devices[token];
    if (key == "name") {
      if (named || !value.string()) return false;
      named = true;
      device.name_box = *value.string();
      say(peer, list_text(device.account));
      say(peer, devices_text(device.account, device.id));
      for (const Connection& c : connections) {
        if (c.peer == peer || devices[c.token].account != device.account) continue;
        say(c.peer, devices_text(device.account, devices[c.token].id));
      }
      return true;
    }
    if (!named) return false;
    if (key == "put") {
      const Value* box = value.find("box");
      const Value* version = value.find("version");
      if (!value.object() || value.object()->size() != 2 || !box || !box->string() || !version ||
          !version->number() || !version->number()->whole) {
        return false;
      }
      // A new account is at version 0, so a put with version 0 is stored as version 1. A second
      // put still carrying 0 then gets the list at version 1 back and can retry from there; being
      // stale is not a violation.
      if (*version->number()->whole == lists[device.account].version) {
        store(device.account, *box->string());
      } else {
        say(peer, list_text(device.account));
      }
      return true;
    }
    if (key == "remove") {
      if (!value.string()) return false;
      // Searches by public device id within the sender's own account. An id that matches nothing
      // is accepted silently.
      for (auto& [other, record] : devices) {
        if (record.account == device.account && record.id == *value.string()) {
          end_token(other);
          break;
        }
      }
      return true;
    }
    if (key == "signOut") {
      if (!value.boolean() || !*value.boolean()) return false;
      end_token(token);
      return true;
    }
    if (key == "link") {
      if (!value.string() || !link_id(*value.string())) return false;
      Value::Object linked;
      linked.emplace("link", *value.string());
      // The new device joins the sender's account and stays out of the device lists until it
      // connects and sends a name.
      linked.emplace("token", Value(make_token(device.account)));
      say(peer, account::text(Value::with("linked", Value(std::move(linked)))));
      return true;
    }
    if (key == "deliver") {
      const Value* link = value.find("link");
      const Value* box = value.find("box");
      if (!link || !link->string() || !link_id(*link->string()) || !box || !box->string()) {
        return false;
      }
      deliver(*link->string(), *box->string());
      // Confirms acceptance, not arrival: the answer is the same when the box is only waiting in
      // `pending`.
      say(peer, account::text(Value::with("delivered", *link)));
      return true;
    }
    return false;
  }

  void close_all() {
    // Set before the acceptor closes, so accept_loop() takes the resulting error as the end.
    // Connections are aborted without a close message, which makes their pending reads finish.
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (Connection& c : connections) c.peer->socket->abort();
    for (auto& [id, peer] : links) peer->socket->abort();
    for (auto& socket : stalled) socket->close(ignored);
    stalled.clear();
  }
};

namespace {

// Runs `work` on the double's thread and waits for its answer.
template <class T>
T on_thread(asio::io_context& context, std::function<T()> work) {
  std::promise<T> answer;
  auto future = answer.get_future();
  asio::post(context, [&] { answer.set_value(work()); });
  return future.get();
}

}  // namespace

AccountDouble::AccountDouble(std::uint16_t port) : impl_(std::make_shared<Impl>(context_)) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // With port 0 the system picks a free port, so the real number is read back after binding. All
  // this happens before the thread starts, and the queued accept_loop() gives run() work to wait
  // on.
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(context_, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

AccountDouble::~AccountDouble() {
  // Sockets are closed on the io thread while it still runs; stopping the context first would
  // leave this call waiting forever.
  on_thread<bool>(context_, [impl = impl_] {
    impl->close_all();
    return true;
  });
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string AccountDouble::address() const {
  return "ws://127.0.0.1:" + std::to_string(port_);
}

std::string AccountDouble::new_account() {
  return on_thread<std::string>(context_, [impl = impl_] {
    // Uses the counter without raising it; make_token() does that. The first account is
    // "account-1" with "device-1"; after one new_device() the next account is "account-3" with
    // "device-3".
    const std::string id = "account-" + std::to_string(impl->next);
    impl->lists[id];
    return impl->make_token(id);
  });
}

std::string AccountDouble::new_device(const std::string& token) {
  return on_thread<std::string>(context_, [impl = impl_, token] {
    auto found = impl->devices.find(token);
    if (found == impl->devices.end()) return std::string();
    return impl->make_token(found->second.account);
  });
}

std::pair<std::uint64_t, std::string> AccountDouble::vault(const std::string& token) {
  return on_thread<std::pair<std::uint64_t, std::string>>(context_, [impl = impl_, token] {
    auto found = impl->devices.find(token);
    // An unknown token gives the same answer as an account without a list: version 0 and an empty
    // box.
    if (found == impl->devices.end()) return std::pair<std::uint64_t, std::string>{0, ""};
    const Impl::List& list = impl->lists[found->second.account];
    return std::pair{list.version, list.box};
  });
}

void AccountDouble::set_vault(const std::string& token, const std::string& box) {
  on_thread<bool>(context_, [impl = impl_, token, box] {
    auto found = impl->devices.find(token);
    if (found != impl->devices.end()) impl->store(found->second.account, box);
    return true;
  });
}

void AccountDouble::revoke(const std::string& token) {
  on_thread<bool>(context_, [impl = impl_, token] {
    impl->end_token(token);
    return true;
  });
}

void AccountDouble::cut(const std::string& token) {
  on_thread<bool>(context_, [impl = impl_, token] {
    for (const Impl::Connection& c : impl->connections) {
      // The connection leaves the list later, when its read fails and serve() resumes, not in this
      // loop.
      if (c.token == token) c.peer->socket->abort();
    }
    return true;
  });
}

void AccountDouble::close(const std::string& token, std::uint16_t code) {
  on_thread<bool>(context_, [impl = impl_, token, code] {
    for (const Impl::Connection& c : impl->connections) {
      if (c.token == token) shut(c.peer, code);
    }
    return true;
  });
}

void AccountDouble::deliver(const std::string& link, const std::string& box) {
  on_thread<bool>(context_, [impl = impl_, link, box] {
    impl->deliver(link, box);
    return true;
  });
}

void AccountDouble::send_link(const std::string& link, const std::string& data, bool binary) {
  on_thread<bool>(context_, [impl = impl_, link, data, binary] {
    auto [begin, end] = impl->links.equal_range(link);
    for (auto it = begin; it != end; ++it) {
      if (!binary) {
        say(it->second, data);
        continue;
      }
      // The outbox carries texts only, so a binary message gets its own coroutine. The socket and
      // data are captured by value because this function returns before the send has to finish.
      std::shared_ptr<WebSocket> socket = it->second->socket;
      asio::co_spawn(
          socket->tcp().get_executor(),
          [socket, data]() -> asio::awaitable<void> {
            co_await socket->send_binary(as_bytes(data));
          },
          asio::detached);
    }
    return true;
  });
}

void AccountDouble::send_raw(const std::string& token, const std::string& text) {
  on_thread<bool>(context_, [impl = impl_, token, text] {
    for (const Impl::Connection& c : impl->connections) {
      if (c.token == token) say(c.peer, text);
    }
    return true;
  });
}

std::size_t AccountDouble::connections(const std::string& token) {
  return on_thread<std::size_t>(context_, [impl = impl_, token] {
    // Connections already told to close are left out, so the count falls as soon as shut() is
    // called, without waiting for the socket to end.
    return static_cast<std::size_t>(std::count_if(
        impl->connections.begin(), impl->connections.end(),
        [&](const Impl::Connection& c) { return c.token == token && !c.peer->closing; }));
  });
}

std::size_t AccountDouble::link_connections(const std::string& link) {
  return on_thread<std::size_t>(context_, [impl = impl_, link] { return impl->links.count(link); });
}

std::size_t AccountDouble::violations() {
  return impl_->violations;
}

std::vector<std::string> AccountDouble::heard(const std::string& token) {
  return on_thread<std::vector<std::string>>(context_,
                                             [impl = impl_, token] { return impl->heard[token]; });
}

std::size_t AccountDouble::openings() {
  return impl_->openings;
}

void AccountDouble::set_status(unsigned status) {
  // Read at each opening, so connections already upgraded carry on unaffected.
  impl_->status = status;
}

void AccountDouble::set_silent(bool silent) {
  impl_->silent = silent;
}

void AccountDouble::set_stall(bool stall) {
  impl_->stall = stall;
}

bool AccountDouble::wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  return eventually(ready, limit);
}

}  // namespace qm::testing
