#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/awake/awake.hpp"
#include "agent/clock.hpp"
#include "agent/demo_inputs.hpp"
#include "agent/discovery/discovery.hpp"
#include "agent/knock.hpp"
#include "agent/memory/watch.hpp"
#include "agent/options.hpp"
#include "agent/people.hpp"
#include "agent/saved.hpp"
#include "agent/viewer_session.hpp"
#include "platform/net/socket.hpp"
#include "protocol/credential.hpp"
#include "protocol/secure/opening.hpp"
#include "protocol/viewer_message.hpp"

namespace qm::agent {

// Sessions of viewers that may run at once.
inline constexpr unsigned SESSION_LIMIT = 16;
// Connections in their opening: from all addresses, from one address, from one loopback
// address (relayed calls and direct paths all arrive from 127.0.0.1).
inline constexpr unsigned OPENING_LIMIT_ALL = 32;
inline constexpr unsigned OPENING_LIMIT_ONE = 4;
inline constexpr unsigned OPENING_LIMIT_LOOPBACK = 16;
// Pairing attempts that may count at once, and for how long each counts.
inline constexpr std::size_t ATTEMPT_LIMIT = 5;
inline constexpr std::chrono::seconds ATTEMPT_WINDOW{60};
inline constexpr std::chrono::seconds VISIT_LIFE{900};
inline constexpr std::size_t LATENCY_LIMIT = 600;

// The object that shares this computer: its listeners and connection threads, the sharing
// state and the people it knows, admission of newcomers, and the files viewers dropped here.
// Shared by reference counting; every method may be called from any thread.
class Agent final : public secure::Admission, public std::enable_shared_from_this<Agent> {
  struct Token {};

 public:
  // Reads sharing.json, binds the viewer port and the browser port beside it, and starts
  // the accept thread. Errors: the store's and the JSON reader's, "Port {} is in use. Is
  // Quillmere already running?" around the system's reason, the entropy source's.
  static Result<std::shared_ptr<Agent>> start(Options options, Services services = {});

  // Ends sharing. When it returns, both ports are free again and every thread the agent
  // started has ended: sharing can be switched on again at once.
  void stop();

  Agent(Token, Options options, Services services);
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const Options& options() const { return options_; }
  bool running() const { return running_.load(std::memory_order_acquire); }
  const Clock& clock() const { return *services_.clock; }

  // The change callback, called outside any lock on the thread that made the change.
  void on_change(std::function<void()> callback);
  void changed();

  // A connection in its opening, counted against the limits of its address until it is
  // released or dropped. Nothing when the limits are reached: the connection is to be
  // closed without a word. The browser port's connections count here too.
  class Stranger;
  std::optional<Stranger> take_opening(const SocketAddress& peer);

  bool browsers_allowed();
  Result<void> set_browsers_allowed(bool on);
  Result<void> serve_browsers();
  std::uint16_t browser_port();

  void record_demo_input(InputEvent event);
  // The latest events (demo_inputs.hpp), oldest first.
  std::vector<InputEvent> demo_inputs();
  void set_open_door(bool open);

  // ---- Sharing state and people ----
  Result<void> save();
  std::string machine_id();
  std::uint16_t port();
  bool control_allowed();
  Result<void> set_control_allowed(bool allowed);
  bool stays_awake();
  // Applies the choice, then saves it.
  Result<void> set_stays_awake(bool on);
  // Takes a new keep-awake lock when the choice is on (never in demo mode), then lets the
  // old one go.
  void apply_stay_awake();
  // Whether the agent holds a keep-awake lock now.
  bool keeping_awake();
  // People let in once first, then saved viewers; those here first; then by name.
  std::vector<Person> people();
  std::vector<std::string> watching();
  Presence viewer_joined(const std::string& id);
  Result<void> remove(const std::string& id);
  Result<void> forget_viewers();
  bool may_control(const std::string& id);
  void record_latency(Duration sample);
  std::vector<Duration> latencies();

  // ---- Codes and the guest invitation ----
  std::string code() override;
  Result<void> invite();
  std::optional<std::string> invitation();
  void cancel_invitation();

  // ---- Outside access and links ----
  bool outside_allowed();
  // Switches the relay registration on or off and saves; a secret is made the first time.
  Result<void> set_outside_allowed(bool on);
  // Starts or stops the relay registration to match the state (restarting a running one).
  void apply_outside();
  // "{room}-{code}" once the relay named a room; none before or while off.
  std::optional<std::string> outside_code();
  // The id at the relay, while outside access is on.
  std::optional<std::string> relay_id();
  // Answers a viewer's direct-path offer and keeps its meeting while outside access is on.
  // A viewer has one live meeting: its new offer replaces the old.
  Result<std::vector<SocketAddress>> answer_direct(std::string_view viewer,
                                                   const std::vector<SocketAddress>& theirs);
  std::string phone_link();
  std::string browser_link();

  // ---- Admission ----
  Result<void> allow_attempt() override;
  Result<std::string> begin_visit() override;
  Result<void> code_accepted(std::string_view normalized_code) override;
  std::optional<pairing::Key> lookup(std::string_view credential_id) override;
  // Blocks the connection's thread until the owner answers, at most the knock limit.
  Result<Credential> wait_for_answer(std::string_view viewer_name, bool guest,
                                     std::string_view number) override;
  std::optional<KnockShown> knocking();
  // False when the typed number was wrong; true when the answer was taken or there was
  // nothing to answer.
  bool answer_knock(std::uint64_t id, KnockAnswer answer, std::string_view typed);

  // ---- Files from viewers ----
  std::filesystem::path downloads_folder();
  void file_arrived(const std::string& id, const std::filesystem::path& path);
  std::vector<Arrived> take_arrived();
  bool was_given(const std::vector<std::filesystem::path>& paths);
  // The demo clipboard's text (demo mode without a clipboard of the caller's).
  std::string demo_clipboard();

  // ---- Memory strain ----
  // The program that strains this computer's memory (the made-up one in demo mode).
  std::optional<Strain> strain();
  // Starts stopping the reported program if `id` names it; returns at once. In demo mode it
  // only takes the made-up program away.
  void stop_program(std::uint64_t id);

 private:
  friend class Presence;
  struct MemoryWake;

  // Threads of accepted connections, each with its socket so that stop can wake it.
  struct Member {
    std::thread thread;
    std::shared_ptr<net::Socket> socket;
  };

  static void accept_loop(std::weak_ptr<Agent> weak, net::Listener listener);
  void admit(net::Socket socket);
  Result<void> welcome_viewer(std::shared_ptr<net::Socket> socket, Stranger stranger);
  static Result<std::thread> serve(secure::SecureReader& reader,
                                   std::shared_ptr<session::Session> session);
  void finished(std::uint64_t member);
  std::vector<std::thread> take_finished();
  void viewer_left(const std::string& id);
  void report(std::string_view line);
  void tear_down();
  std::optional<pairing::Key> lookup_at(std::string_view id, TimePoint now);
  void start_advertising();
  Result<void> start_memory_watch();
  void end_memory_watch();
  static void memory_loop(std::weak_ptr<Agent> weak, std::shared_ptr<MemoryWake> wake);
  // The relay's room, saved when it is new; none while it named none.
  std::optional<std::string> outside_room();
  void end_outside();
  std::string own_address();

  const Options options_;
  Services services_;

  std::mutex saved_lock_;
  Saved saved_;
  std::mutex code_lock_;
  std::string code_;
  std::mutex invitation_lock_;
  std::optional<std::pair<std::string, TimePoint>> invitation_;
  std::mutex recent_lock_;
  std::map<std::string, Recent> recent_;
  std::mutex knocks_lock_;
  std::vector<Knock> knocks_;
  std::mutex change_lock_;
  std::shared_ptr<const std::function<void()>> change_callback_;
  std::mutex arrived_lock_;
  std::vector<Arrived> arrived_;
  std::mutex given_lock_;
  std::vector<std::filesystem::path> given_;
  std::mutex attempts_lock_;
  std::deque<TimePoint> attempts_;
  std::mutex slots_lock_;
  std::map<std::string, unsigned> slots_;
  std::mutex refusals_lock_;
  std::uint32_t refusal_count_ = 0;
  std::optional<TimePoint> last_refusal_;
  std::atomic<unsigned> live_{0};
  std::mutex present_lock_;
  std::map<std::string, unsigned> present_;
  std::mutex latencies_lock_;
  std::deque<Duration> latencies_;
  std::mutex demo_lock_;
  DemoInputs demo_inputs_;
  std::string demo_clipboard_;
  std::mutex ports_lock_;
  std::pair<std::uint16_t, std::uint16_t> ports_{0, 0};
  std::mutex browser_server_lock_;
  std::unique_ptr<BrowserServer> browser_server_;
  std::mutex browser_listener_lock_;
  std::optional<net::Listener> browser_listener_;
  std::mutex outside_host_lock_;
  std::unique_ptr<OutsideHost> outside_host_;
  std::mutex meetings_lock_;
  std::vector<std::pair<std::string, std::unique_ptr<Meeting>>> meetings_;  // by viewer
  std::atomic<bool> open_door_;

  std::mutex awake_lock_;
  std::optional<awake::Reachable> awake_;
  std::mutex advertisement_lock_;
  std::optional<discovery::Advertisement> advertisement_;

  // The memory watch's record, its thread and the threads stopping programs.
  std::mutex memory_lock_;
  memory::Watched memory_;
  std::mutex fake_strain_lock_;
  std::optional<Strain> fake_strain_;
  std::shared_ptr<MemoryWake> memory_wake_;
  std::thread memory_thread_;
  std::mutex stoppers_lock_;
  std::map<std::uint64_t, std::thread> stoppers_;  // by strain id: one stop per program
  std::vector<std::uint64_t> stopped_;             // stoppers that have ended
  std::atomic<bool> running_{true};

  // The threads the agent started; the last lock of all, never held while taking another.
  std::mutex crew_lock_;
  std::thread accept_thread_;
  std::thread warm_up_thread_;
  std::map<std::uint64_t, Member> members_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_member_ = 0;
  std::once_flag torn_down_;
};

class Agent::Stranger {
 public:
  Stranger(Agent& agent, std::string ip) : agent_(&agent), ip_(std::move(ip)) {}
  Stranger(Stranger&& other) noexcept
      : agent_(std::exchange(other.agent_, nullptr)), ip_(std::move(other.ip_)) {}
  Stranger& operator=(Stranger&&) = delete;
  ~Stranger() { release(); }
  void release();

 private:
  Agent* agent_;
  std::string ip_;
};

}  // namespace qm::agent
