/*
 * Plays the agent's side over loopback, so that tests can run a viewer against it. `start` runs
 * `accept_loop`, which gives each connection a thread in `serve`; that admits the viewer through
 * `secure::receive_viewer`, with this object passed in to answer for it, sends a first message and
 * hands incoming ones to `handle`. The latest admitted connection is `session_`, which `send`,
 * `send_file` and `drop_session` act on. `mutex_` guards the shared state and may be held while
 * taking a session's `write_mutex`, not the other way round; `changed_` wakes waiting tests.
 */
#include "tests/client/test_agent.hpp"

#include <variant>

#include "protocol/base64.hpp"
#include "protocol/pairing.hpp"

namespace qm::testing {

// State of one admitted connection, shared between its `serve` thread and test threads that send
// through it. `write_mutex` keeps their writes from mixing, while `outgoing` is used under the
// agent's `mutex_`.
struct TestAgent::Session {
  std::mutex write_mutex;
  std::optional<secure::SecureWriter> writer;
  std::shared_ptr<net::Socket> socket;
  std::optional<files::Outgoing> outgoing;
};

TestAgent::TestAgent(std::filesystem::path inbox) : inbox_(std::move(inbox)) {}

TestAgent::~TestAgent() {
  stop();
}

void TestAgent::start(std::uint16_t port) {
  auto listener = net::Listener::bind("127.0.0.1", port);
  QM_ASSERT(listener.has_value());
  port_ = listener->port();
  listener_.emplace(std::move(*listener));
  // Set before the thread starts, since `accept_loop` ends as soon as it sees false.
  running_ = true;
  acceptor_ = std::jthread([this] { accept_loop(); });
}

// The order matters. The acceptor is joined first, so no new server thread can appear; then the
// sockets are shut down, which ends blocked receives; then the server threads are joined. Calling
// it again, as the destructor may do, finds nothing left to stop.
void TestAgent::stop() {
  running_ = false;
  if (acceptor_.joinable()) acceptor_.join();
  listener_.reset();
  std::vector<std::jthread> servers;
  {
    std::scoped_lock lock(mutex_);
    for (auto& socket : sockets_) socket->shutdown();
    sockets_.clear();
    // Moved out so that the join happens without the lock, which `serve` needs in order to finish.
    servers.swap(servers_);
  }
  servers.clear();  // joins them
  std::scoped_lock lock(mutex_);
  session_.reset();
  incoming_.clear();
}

SocketAddress TestAgent::address() const {
  return SocketAddress::v4({127, 0, 0, 1}, port_);
}

void TestAgent::forget_viewers() {
  std::scoped_lock lock(mutex_);
  known_.clear();
}

std::size_t TestAgent::known_viewers() {
  std::scoped_lock lock(mutex_);
  return known_.size();
}

std::vector<std::string> TestAgent::numbers() {
  std::scoped_lock lock(mutex_);
  return numbers_;
}

std::vector<bool> TestAgent::guests() {
  std::scoped_lock lock(mutex_);
  return guests_;
}

std::optional<pairing::Key> TestAgent::lookup(std::string_view credential_id) {
  std::scoped_lock lock(mutex_);
  const auto found = known_.find(std::string(credential_id));
  if (found == known_.end()) return std::nullopt;
  return found->second;
}

// Answers at once from `let_in` instead of asking anyone. The number and the guest flag are
// recorded even when the viewer is refused.
Result<Credential> TestAgent::wait_for_answer(std::string_view, bool guest,
                                              std::string_view number) {
  std::scoped_lock lock(mutex_);
  numbers_.emplace_back(number);
  guests_.push_back(guest);
  if (!let_in) return fail("refused");
  QM_TRY_ASSIGN(Credential credential, pairing::new_credential());
  // Lets `lookup` find this viewer when it connects again, until `forget_viewers` is called.
  known_[credential.id] = credential.key;
  return credential;
}

void TestAgent::accept_loop() {
  while (running_) {
    // The short timeout bounds how long `stop` waits for this thread: about 20 ms after `running_`
    // turns false.
    auto accepted = listener_->accept(std::chrono::milliseconds(20));
    if (!accepted || !*accepted) continue;
    std::scoped_lock lock(mutex_);
    servers_.emplace_back(
        [this, socket = std::move(**accepted)]() mutable { serve(std::move(socket)); });
  }
}

void TestAgent::serve(net::Socket accepted) {
  auto socket = std::make_shared<net::Socket>(std::move(accepted));
  {
    std::scoped_lock lock(mutex_);
    // Checked under the same lock `stop` uses to shut down the sockets. A connection that gets
    // here later would miss that shutdown, and joining its thread could hang.
    if (!running_) return;
    sockets_.push_back(socket);
  }
  auto halves = net::split(socket);
  auto admitted = secure::receive_viewer(std::move(halves.reader), std::move(halves.writer), *this);
  if (!admitted) return;

  auto session = std::make_shared<Session>();
  session->socket = socket;
  session->writer.emplace(std::move(admitted->channel.writer));
  secure::SecureReader reader = std::move(admitted->channel.reader);

  std::uint32_t version = 0;
  bool state = false;
  bool quiet = false;
  {
    std::scoped_lock lock(mutex_);
    version = hello_version;
    state = state_first;
    quiet = silent;
  }
  const AgentMessage first = state ? AgentMessage(AgentMessage::State{})
                                   : AgentMessage(AgentMessage::Hello{{version, "agent", "linux"}});
  auto framed = AgentMessage::encode(first, {});
  // Needs no `write_mutex`, because the session is not yet published and no other thread can reach
  // it. A silent agent skips the greeting but still goes on to serve.
  if (!framed || (!quiet && !session->writer->send(*framed))) return;
  {
    std::scoped_lock lock(mutex_);
    session_ = session;
  }
  changed_.notify_all();

  for (;;) {
    auto bytes = reader.receive();
    if (!bytes) break;
    auto message = ViewerMessage::deserialize(*bytes);
    if (!message) break;
    std::scoped_lock lock(mutex_);
    // Handled before it is recorded, so a test that sees the message in `wait_for` can count on
    // its effects, such as saved files, being there.
    handle(*session, *message);
    received_.push_back(std::move(*message));
    changed_.notify_all();
  }
  socket->shutdown();
  std::scoped_lock lock(mutex_);
  // A newer connection may have replaced this one; its session must stay.
  if (session_ == session) session_.reset();
  changed_.notify_all();
}

// Under the lock.
void TestAgent::handle(Session& session, const ViewerMessage& message) {
  const auto reply = [&](const AgentMessage& m, ByteView payload = {}) {
    auto framed = AgentMessage::encode(m, payload);
    std::scoped_lock write(session.write_mutex);
    if (framed && session.writer) (void)session.writer->send(*framed);
  };
  if (std::holds_alternative<ViewerMessage::Input>(message.value)) ++inputs_;
  const auto* chunk = std::get_if<ViewerMessage::File>(&message.value);
  if (chunk && !hold_files) {
    // Offset 0 starts the file afresh, dropping a partial one with the same id. Later chunks for
    // an id that is not in progress are ignored.
    if (chunk->offset == 0) {
      incoming_.erase(chunk->id);
      auto file = files::Incoming::create(inbox_, chunk->name, chunk->id, chunk->size);
      if (!file) {
        reply(AgentMessage::FileGot{chunk->id, 0, file.error().message()});
        return;
      }
      incoming_.emplace(chunk->id, std::move(*file));
    }
    const auto found = incoming_.find(chunk->id);
    if (found == incoming_.end()) return;
    auto bytes = base64::decode(chunk->data);
    // A decoding failure is turned into the same result type as a failed `add`, so both are
    // answered with an error and end the transfer.
    auto added = bytes ? found->second.add(chunk->offset, *bytes)
                       : Result<std::optional<std::filesystem::path>>(bytes.error());
    if (!added) {
      reply(AgentMessage::FileGot{chunk->id, 0, added.error().message()});
      incoming_.erase(found);
      return;
    }
    reply(AgentMessage::FileGot{chunk->id, found->second.received(), std::nullopt});
    // `add` gives a path once the file is complete. The confirmation above comes first because it
    // reads from the entry erased here.
    if (*added) {
      saved_.push_back(**added);
      incoming_.erase(found);
    }
  }
  if (const auto* got = std::get_if<ViewerMessage::FileGot>(&message.value)) {
    // Confirmations for another file, or ones carrying an error, do not move the transfer on.
    if (session.outgoing && session.outgoing->id() == got->id && !got->error) {
      session.outgoing->confirm(got->upto);
      pump(session);
    }
  }
}

// Under the lock.
void TestAgent::pump(Session& session) {
  // Sends chunks until `next` has none to give or fails. `handle` calls this again after each
  // confirmation, so the viewer's answers drive the rest of the file.
  while (session.outgoing) {
    auto chunk = session.outgoing->next();
    if (!chunk || !*chunk) return;
    const files::Outgoing& file = *session.outgoing;
    auto framed = AgentMessage::encode(
        AgentMessage::File{file.id(), file.name(), file.size(), (*chunk)->offset}, (*chunk)->bytes);
    std::scoped_lock write(session.write_mutex);
    if (!framed || !session.writer->send(*framed)) return;
  }
}

bool TestAgent::wait_session(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return session_ != nullptr; });
}

bool TestAgent::send(const AgentMessage& message, ByteView payload) {
  std::shared_ptr<Session> session;
  {
    std::scoped_lock lock(mutex_);
    // The shared pointer keeps the session alive after the lock is released, even if `serve` ends
    // meanwhile, so a slow write does not hold up the agent.
    session = session_;
  }
  if (!session) return false;
  auto framed = AgentMessage::encode(message, payload);
  std::scoped_lock write(session->write_mutex);
  return framed && session->writer->send(*framed);
}

bool TestAgent::send_file(const std::filesystem::path& path) {
  auto file = files::Outgoing::open(path);
  if (!file) return false;
  std::scoped_lock lock(mutex_);
  if (!session_) return false;
  session_->outgoing.emplace(std::move(*file));
  pump(*session_);
  // True means the transfer was started, not that the viewer has the file. A transfer already
  // under way is replaced.
  return true;
}

void TestAgent::drop_session() {
  std::scoped_lock lock(mutex_);
  if (session_) session_->socket->shutdown();
}

std::vector<ViewerMessage> TestAgent::received() {
  std::scoped_lock lock(mutex_);
  return received_;
}

void TestAgent::clear_received() {
  std::scoped_lock lock(mutex_);
  received_.clear();
}

std::uint64_t TestAgent::inputs() {
  std::scoped_lock lock(mutex_);
  return inputs_;
}

bool TestAgent::wait_for(const std::function<bool(const std::vector<ViewerMessage>&)>& ready,
                         std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // `ready` runs under `mutex_`, so it must not call the agent's locking methods, such as
  // `received`. It is tested once before waiting, so earlier messages count too.
  return changed_.wait_for(lock, limit, [&] { return ready(received_); });
}

std::vector<std::filesystem::path> TestAgent::saved() {
  std::scoped_lock lock(mutex_);
  return saved_;
}

}  // namespace qm::testing
