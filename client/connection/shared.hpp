#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/connection/channel.hpp"
#include "client/connection/link.hpp"
#include "client/connection/picture.hpp"
#include "client/connection/services.hpp"
#include "client/connection/status.hpp"
#include "client/files/outgoing.hpp"
#include "platform/net/socket.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/agent_state.hpp"
#include "protocol/socket_address.hpp"
#include "protocol/viewer_message.hpp"

namespace qm::connection {

using Outbox = Channel<ViewerMessage>;

// The most input-delay samples kept.
inline constexpr std::size_t MAX_DELAYS = 20;
// A press newer than this keeps the pending measurement; an older stamp gives way.
inline constexpr std::chrono::seconds STAMP_AGE{2};

// What a connection's threads learn and what the window wants to say, kept behind the
// connection's one mutex (Guarded). Every field is read and written only under it.
struct Shared {
  SocketAddress addr;  // unspecified IP: no local address
  std::optional<std::string> relay_id;
  std::optional<std::filesystem::path> downloads;  // where received files go
  Status status = Status::Connecting;
  bool closed = false;
  std::optional<Outbox::Sender> writer;  // while a session runs
  std::optional<net::Socket> socket;     // a duplicate of the session's socket
  std::optional<Link> pending_link;      // a direct link ready to take over
  std::optional<Hello> hello;
  AgentState state;
  std::optional<std::optional<std::string>> agent_clipboard;
  std::uint32_t clipboard_files = 0;
  bool accept_files = false;
  std::vector<Update> updates;
  std::vector<Transfer> transfers;
  std::deque<files::Outgoing> outgoing;  // the one being sent at the front
  std::deque<Clock::duration> delays;    // newest at the back
  std::uint64_t inputs_sent = 0;
  std::optional<std::pair<std::uint64_t, Clock::time_point>> stamp;
  std::optional<ViewerMessage> kept_view;
  bool listening = false;
  std::optional<std::string> sound_note;
  std::optional<Clock::time_point> heard;
  bool relayed = false;
  bool direct = false;

  // Hands a message to the running session's writer, or drops it.
  void post(ViewerMessage message);
  // What Connection::send does under the lock: keeps a View, counts an Input and stamps a
  // press for the delay measurement, then posts.
  void send(ViewerMessage message, Clock::time_point now = Clock::now());
  // What Connection::listen and Connection::fetch_copied do under the lock: ask for the
  // sound on or off (forgetting why it last failed), or for the files copied there.
  void listen(bool on);
  void fetch_copied();
  // A frame reports `inputs` carried out: takes the stamp once it is covered, and keeps
  // its age as a sample when under STAMP_AGE.
  void frame_arrived(std::uint64_t inputs, Clock::time_point now = Clock::now());

  // Time since the last message, zero while silence is not being watched.
  Clock::duration silence(Clock::time_point now = Clock::now()) const;
  // A connected session that has been silent for more than `limit`.
  bool stalled(Clock::duration limit, Clock::time_point now = Clock::now()) const;

  // Shuts the session's socket down; whoever takes it out of the record closes it.
  void shut_session() const;
};

// The record, its mutex and the connection's fixed setup, shared by the handle and the
// connection's threads.
struct Guarded {
  Guarded(Services services, Timings timings) : services(std::move(services)), timings(timings) {}

  std::mutex mutex;
  Shared shared;
  const Services services;
  const Timings timings;
};

// Sends chunks of the front queued files within their windows (under the lock).
void pump_files(Shared& shared);
// Ends the sending of file `id` with `text` as its row's note.
void fail_transfer(Shared& shared, std::uint64_t id, const std::string& text);
// Removes the rows that are no longer active, keeping the order of the rest.
void prune_transfers(std::vector<Transfer>& rows);

}  // namespace qm::connection
