/*
 * Runs the life of a sharing agent: start binds two ports and sets the threads going, and
 * tear_down takes everything apart again. accept_loop passes accepted connections to admit, which
 * counts them against the opening limits and gives each admitted one a thread for welcome_viewer.
 * There the secure opening comes first, then a reader thread feeds the session while the
 * connection's own thread streams. A connection thread that is done leaves its id in finished_,
 * and accept_loop joins it on a later turn. Servers and callbacks are swapped under a lock but
 * shut down or called outside it.
 */
#include "agent/agent.hpp"

#include <cstdio>

#include "agent/bare_session.hpp"
#include "agent/threads.hpp"
#include "agent/warm_up.hpp"
#include "platform/memory/allocator.hpp"
#include "platform/net/peer.hpp"

namespace qm::agent {

// A moved-from or released Stranger has no agent, so a second release does nothing. Erasing at
// zero keeps just the addresses with current openings in the map.
void Agent::Stranger::release() {
  if (!agent_) return;
  std::lock_guard lock(agent_->slots_lock_);
  auto found = agent_->slots_.find(ip_);
  if (found != agent_->slots_.end() && --found->second == 0) agent_->slots_.erase(found);
  agent_ = nullptr;
}

namespace {

std::string port_in_use(std::uint16_t port) {
  return "Port " + std::to_string(port) + " is in use. Is Quillmere already running?";
}

// Shuts the connection down however its thread ends, so the peer is never left hanging.
class ShutDownAtEnd {
 public:
  explicit ShutDownAtEnd(std::shared_ptr<net::Socket> socket) : socket_(std::move(socket)) {}
  ~ShutDownAtEnd() { socket_->shutdown(); }
  ShutDownAtEnd(const ShutDownAtEnd&) = delete;
  ShutDownAtEnd& operator=(const ShutDownAtEnd&) = delete;

 private:
  std::shared_ptr<net::Socket> socket_;
};

}  // namespace

// open_door_ reads the member options_, because the parameter has been moved from by then;
// options_ is declared earlier in the class and so is initialized first. Services the caller left
// unset get their defaults here.
Agent::Agent(Token, Options options, Services services)
    : options_(std::move(options)), services_(std::move(services)), open_door_(options_.demo) {
  if (!services_.clock) services_.clock = system_clock();
  if (!services_.sessions) services_.sessions = session::bare_sessions();
  if (!services_.report) {
    services_.report = [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  }
  if (!services_.environment) services_.environment = folders::process_environment();
  if (!services_.warm_up) services_.warm_up = warm_up_encoder;
  if (!services_.kernel) services_.kernel = memory::procfs();
  // Has to follow the default for report, which is passed on here.
  if (!services_.outside) services_.outside = relay_outside(services_.report);
  if (!services_.direct) services_.direct = direct_paths();
}

Result<std::shared_ptr<Agent>> Agent::start(Options options, Services services) {
  // Before any session's thread: sessions come and go, and what they free must go back.
  memory::settle_allocator();
  QM_TRY_ASSIGN(std::optional<Saved> loaded, load_saved(options.folder));
  if (!loaded) {
    QM_TRY_ASSIGN(loaded, Saved::fresh());
  }

  auto viewer_listener = net::Listener::bind(options.ip, options.port);
  if (!viewer_listener) {
    return std::move(viewer_listener).error().context(port_in_use(options.port));
  }
  // Port 0 lets the system choose both; the last port has no neighbour, so the same.
  const std::uint16_t wanted_browser_port =
      options.port == 0 || options.port == 65535 ? 0 : static_cast<std::uint16_t>(options.port + 1);
  auto browser_listener = net::Listener::bind(options.ip, wanted_browser_port);
  if (!browser_listener) {
    return std::move(browser_listener).error().context(port_in_use(wanted_browser_port));
  }
  // Taken from the listeners, since a wanted port of 0 has become a real one, and before both
  // listeners are moved away.
  const std::pair<std::uint16_t, std::uint16_t> ports{viewer_listener->port(),
                                                      browser_listener->port()};
  QM_TRY_ASSIGN(std::string code, pairing::generate_code());

  auto agent = std::make_shared<Agent>(Token{}, std::move(options), std::move(services));
  // These fields are filled without their locks because no other thread knows the agent yet.
  agent->saved_ = std::move(*loaded);
  agent->code_ = std::move(code);
  agent->ports_ = ports;
  agent->browser_listener_ = std::move(*browser_listener);

  QM_TRY(agent->save());
  QM_TRY(agent->serve_browsers());
  // Service discovery, keeping awake and the memory watch come with their own parts of the
  // program; none runs here yet.

  {
    std::lock_guard lock(agent->crew_lock_);
    // The thread gets a weak reference: with a strong one the running loop would keep the agent
    // alive, and its destructor could not be reached by dropping the other references.
    QM_TRY_ASSIGN(agent->accept_thread_,
                  start_thread([weak = std::weak_ptr<Agent>(agent),
                                listener = std::move(*viewer_listener)]() mutable {
                    accept_loop(std::move(weak), std::move(listener));
                  }));
    // Nothing waits for the warm-up: sharing works without it.
    if (auto warm_up = start_thread(agent->services_.warm_up)) {
      agent->warm_up_thread_ = std::move(*warm_up);
    }
  }
  agent->start_advertising();
  QM_TRY(agent->start_memory_watch());
  agent->apply_stay_awake();
  // Last, so that relayed viewers find the accept loop running.
  agent->apply_outside();
  return agent;
}

void Agent::stop() {
  running_.store(false, std::memory_order_release);
  tear_down();
}

Agent::~Agent() {
  running_.store(false, std::memory_order_release);
  tear_down();
}

void Agent::tear_down() {
  // Both stop and the destructor come here. The body runs once, and a second caller arriving
  // meanwhile waits until it is done.
  std::call_once(torn_down_, [this] {
    end_memory_watch();
    {
      // Declared before the lock, so destroyed after the lock is released: ending the
      // advertisement doesn't hold up others. The explicit reset is needed because a moved-from
      // optional still holds a value. The keep-awake lock below is let go the same way.
      std::optional<discovery::Advertisement> advertisement;
      std::lock_guard lock(advertisement_lock_);
      advertisement = std::move(advertisement_);
      advertisement_.reset();
    }
    {
      std::optional<awake::Reachable> awake;
      std::lock_guard lock(awake_lock_);
      awake = std::move(awake_);
      awake_.reset();
    }
    end_outside();
    std::unique_ptr<BrowserServer> server;
    {
      std::lock_guard lock(browser_server_lock_);
      server = std::move(browser_server_);
    }
    if (server) server->shutdown();
    // The server was given its own clone of the listener, so closing ours alone would not free the
    // port.
    server.reset();
    // Closed now rather than with the last reference, so that a new agent can bind it.
    {
      std::lock_guard lock(browser_listener_lock_);
      browser_listener_.reset();
    }

    // Threads are moved out under crew_lock_ and joined without it. The accept thread and ending
    // connections need that lock themselves, so joining while holding it would deadlock.
    std::thread accept;
    std::thread warm_up;
    std::vector<std::thread> members;
    {
      std::lock_guard lock(crew_lock_);
      accept = std::move(accept_thread_);
      warm_up = std::move(warm_up_thread_);
      // Waking every connection: openings and sessions end at once instead of at their
      // next deadline.
      for (auto& [id, member] : members_) member.socket->shutdown();
    }
    // The accept thread closes the viewer listener as it ends.
    join_unless_self(accept);
    // No connection is accepted any more: the crew can only shrink now.
    {
      std::lock_guard lock(crew_lock_);
      for (auto& [id, member] : members_) {
        // One may have been accepted after the first round of waking.
        member.socket->shutdown();
        members.push_back(std::move(member.thread));
      }
      members_.clear();
      finished_.clear();
    }
    // A connection's thread may drop the last reference to the agent and so run this itself; it
    // can't join itself.
    for (std::thread& thread : members) join_unless_self(thread);
    join_unless_self(warm_up);
  });
}

void Agent::accept_loop(std::weak_ptr<Agent> weak, net::Listener listener) {
  while (true) {
    std::chrono::milliseconds poll{50};
    {
      // The strong reference lasts for this block and is not held while waiting in accept, so the
      // agent can be destroyed meanwhile; the loop then ends when it next finds it gone.
      const std::shared_ptr<Agent> agent = weak.lock();
      if (!agent || !agent->running()) return;
      poll = agent->services_.accept_poll;
      for (std::thread& done : agent->take_finished()) done.join();
    }
    auto accepted = listener.accept(poll);
    if (!accepted) {
      // Out of descriptors and the like: try again at the next turn.
      std::this_thread::sleep_for(poll);
      continue;
    }
    if (!*accepted) continue;
    const std::shared_ptr<Agent> agent = weak.lock();
    if (!agent || !agent->running()) return;
    agent->admit(std::move(**accepted));
  }
}

std::optional<Agent::Stranger> Agent::take_opening(const SocketAddress& peer) {
  const std::string ip = peer.address_text();
  const unsigned own_limit = net::is_loopback(peer) ? OPENING_LIMIT_LOOPBACK : OPENING_LIMIT_ONE;
  std::lock_guard lock(slots_lock_);
  unsigned all = 0;
  for (const auto& [address, count] : slots_) all += count;
  const auto found = slots_.find(ip);
  const unsigned own = found == slots_.end() ? 0 : found->second;
  // With 4 openings from one remote address a fifth gets nothing, while a loopback address may
  // reach 16. Checking and counting under one lock keeps two connections from both taking the last
  // place.
  if (all >= OPENING_LIMIT_ALL || own >= own_limit) return std::nullopt;
  ++slots_[ip];
  return std::optional<Stranger>(std::in_place, *this, ip);
}

void Agent::admit(net::Socket socket) {
  const std::optional<SocketAddress> host = net::peer_host(socket);
  if (!host) return;
  // Over the limits: closed without a word.
  std::optional<Stranger> opening = take_opening(*host);
  if (!opening) return;
  Stranger stranger = std::move(*opening);
  auto shared = std::make_shared<net::Socket>(std::move(socket));

  Result<std::thread> thread = fail("not started");
  {
    // Held from before the thread starts until its Member is stored. A connection that ends at
    // once then waits for the lock in finished and finds its entry; otherwise its id would be
    // dropped and the thread left unjoined until tear_down.
    std::lock_guard lock(crew_lock_);
    const std::uint64_t id = next_member_++;
    thread = start_thread(
        [agent = shared_from_this(), shared, stranger = std::move(stranger), id]() mutable {
          Result<void> served = agent->welcome_viewer(std::move(shared), std::move(stranger));
          // Everything the session held, its channel's buffers included, is freed by now:
          // hand the pages back.
          memory::give_back();
          if (!served) agent->report("viewer: " + served.error().text());
          agent->finished(id);
        });
    if (thread) members_[id] = Member{std::move(*thread), shared};
  }
  if (!thread) report("viewer: " + thread.error().text());
}

Result<void> Agent::welcome_viewer(std::shared_ptr<net::Socket> socket, Stranger stranger) {
  ShutDownAtEnd shut_down(socket);
  net::Halves halves = net::split(socket);
  halves.writer->set_timeout(services_.write_timeout);
  QM_TRY_ASSIGN(secure::Admitted admitted,
                secure::receive_viewer(std::move(halves.reader), std::move(halves.writer), *this,
                                       services_.opening_limit));
  // The opening is over, so its place is free for the next newcomer; from here the connection
  // counts as a session. If the opening fails, the destructor gives the place back.
  stranger.release();

  // fetch_add returns the count before the addition: the sixteenth viewer sees 15 and stays, the
  // next sees 16 and takes its own count back.
  if (live_.fetch_add(1) >= SESSION_LIMIT) {
    live_.fetch_sub(1);
    return fail("too many viewers");
  }
  Result<void> streamed;
  {
    Presence presence = viewer_joined(admitted.credential_id);
    std::shared_ptr<session::Session> session =
        services_.sessions(shared_from_this(), admitted.credential_id);
    Result<std::thread> reader = serve(admitted.channel.reader, session);
    if (reader) {
      streamed = session->stream(admitted.channel.writer);
      // The reader may still be blocked in receive, and shutting the socket down wakes it. It must
      // be joined before `admitted` goes out of scope, because it holds the channel's reader by
      // reference.
      socket->shutdown();
      reader->join();
    } else {
      streamed = std::move(reader).error();
    }
  }
  live_.fetch_sub(1);
  // A session cut off by stop fails its last send; that is no fault of the viewer's.
  if (!streamed && !running()) return {};
  return streamed;
}

Result<std::thread> Agent::serve(secure::SecureReader& reader,
                                 std::shared_ptr<session::Session> session) {
  return start_thread([&reader, session = std::move(session)] {
    Bytes message;  // one buffer for every message of the session
    while (reader.receive(message)) {
      if (!session->handle(message)) break;
    }
    // Reached both when receiving fails and when the session declines a message.
    session->close();
  });
}

void Agent::finished(std::uint64_t member) {
  std::lock_guard lock(crew_lock_);
  // Once tear_down has emptied members_, a late thread finds no entry and leaves no id behind.
  if (members_.contains(member)) finished_.push_back(member);
}

std::vector<std::thread> Agent::take_finished() {
  std::vector<std::thread> done;
  std::lock_guard lock(crew_lock_);
  for (std::uint64_t id : finished_) {
    auto found = members_.find(id);
    if (found == members_.end()) continue;
    done.push_back(std::move(found->second.thread));
    members_.erase(found);
  }
  finished_.clear();
  return done;
}

void Agent::report(std::string_view line) {
  services_.report(line);
}

void Agent::on_change(std::function<void()> callback) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(callback));
  // Outlives the lock below, so the old callback and whatever it captured are destroyed without
  // holding change_lock_.
  std::shared_ptr<const std::function<void()>> old;
  {
    std::lock_guard lock(change_lock_);
    old = std::exchange(change_callback_, std::move(shared));
  }
}

void Agent::changed() {
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard lock(change_lock_);
    // The copied pointer keeps the callback alive while it runs, even if on_change replaces it
    // meanwhile. As the lock is released before the call, the callback may itself call on_change.
    callback = change_callback_;
  }
  if (callback && *callback) (*callback)();
}

bool Agent::browsers_allowed() {
  std::lock_guard lock(saved_lock_);
  return saved_.browser;
}

Result<void> Agent::set_browsers_allowed(bool on) {
  {
    std::lock_guard lock(saved_lock_);
    // Set first, because serve_browsers reads it to decide whether to start a server.
    saved_.browser = on;
  }
  QM_TRY(serve_browsers());
  return save();
}

Result<void> Agent::serve_browsers() {
  std::unique_ptr<BrowserServer> old;
  {
    std::lock_guard lock(browser_server_lock_);
    old = std::move(browser_server_);
  }
  // The old server goes before the choice is read, so switching browsers off needs no more than
  // this first half.
  if (old) old->shutdown();
  old.reset();
  if (!browsers_allowed()) return {};
  std::optional<net::Listener> copy;
  {
    std::lock_guard lock(browser_listener_lock_);
    if (!browser_listener_) return fail("no port for browsers");
    // The server gets a clone while the original keeps the port bound, so the number stays the
    // same when browsers are switched off and on. After tear_down there is no original, and the
    // call fails above.
    QM_TRY_ASSIGN(copy, browser_listener_->clone());
  }
  if (!services_.browsers) return {};
  QM_TRY_ASSIGN(std::unique_ptr<BrowserServer> server,
                services_.browsers(shared_from_this(), std::move(*copy)));
  std::unique_ptr<BrowserServer> replaced;
  {
    std::lock_guard lock(browser_server_lock_);
    // Another call may have installed a server since the first swap; the later one stays and the
    // other is shut down.
    replaced = std::exchange(browser_server_, std::move(server));
  }
  if (replaced) replaced->shutdown();
  return {};
}

std::uint16_t Agent::browser_port() {
  std::lock_guard lock(ports_lock_);
  return ports_.second;
}

void Agent::record_demo_input(InputEvent event) {
  std::lock_guard lock(demo_lock_);
  demo_inputs_.record(std::move(event));
}

std::vector<InputEvent> Agent::demo_inputs() {
  std::lock_guard lock(demo_lock_);
  return demo_inputs_.events();
}

void Agent::set_open_door(bool open) {
  // code_accepted and wait_for_answer heed this in demo mode alone.
  open_door_.store(open, std::memory_order_release);
}

}  // namespace qm::agent
