#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/input/injector.hpp"
#include "agent/session/cells.hpp"
#include "agent/session/host.hpp"
#include "agent/viewer_session.hpp"
#include "client/files/incoming.hpp"
#include "client/files/outgoing.hpp"
#include "platform/screen/frame.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"
#include "protocol/secure/channel.hpp"
#include "protocol/viewer_message.hpp"

namespace qm::session {

// What a viewer last asked to see.
struct View {
  std::optional<std::uint32_t> display;  // none: the main display
  std::uint32_t max_width = 640;         // 160..3840 once the viewer set it
  bool active = false;                   // the computer the viewer is using now
  bool video = false;                    // accepts H.264
  bool scaled = false;                   // video may be scaled down to the measured rate
  bool operator==(const View&) const = default;
};

// One unit of work for the session's worker.
struct Job {
  struct Clipboard {
    std::string text;
  };
  std::variant<InputEvent, Clipboard> value;
};

// Where the frame loop puts each framed agent message (the secure channel, or a browser's
// frame channel).
using Sink = std::function<Result<void>(ByteView framed)>;

// Widest and narrowest pictures a viewer may ask for.
inline constexpr std::uint32_t kMinWidth = 160;
inline constexpr std::uint32_t kMaxWidth = 3840;
// Longest clipboard text taken from a viewer.
inline constexpr std::size_t kMaxClipboardText = 524288;
// Most input events and clipboard texts waiting for the worker; the viewer's reader waits
// beyond that.
inline constexpr std::size_t kMaxJobs = 256;
// Most files received at once, and most replies waiting before the session is given up.
inline constexpr std::size_t kMaxIncoming = 4;
inline constexpr std::size_t kMaxOutbox = 1000;
// Most copied files sent for one request, and most waiting to be sent at once.
inline constexpr std::size_t kMaxFetched = 50;

// The shared computer's side of one admitted viewer. Shared by the thread that runs its frame
// loop (`stream`, the only writer to the viewer), the thread that reads the viewer's
// messages (`handle`) and the short tasks those start. Each shared field has a lock of its
// own; no code holds two at once except a file cancellation, which takes `outgoing` and then
// `incoming`.
class ViewerSession final : public Session {
 public:
  // Starts the worker that carries out the viewer's input and clipboard texts.
  static std::shared_ptr<ViewerSession> create(std::shared_ptr<Host> host, std::string viewer);
  // Closes the worker's channel and waits for it (it releases held keys and buttons) and for
  // any wake or direct-path task still running.
  ~ViewerSession();
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  // Applies one message of the viewer (its JSON text). An error ends the session.
  Result<void> handle(ByteView message) override;
  // What the viewer should know of this computer; points input at the display it sees.
  AgentState state();
  // The frame loop: runs until the viewer, the agent or the credential goes. Returns the
  // error that ended it, if any.
  Result<void> stream(const Sink& sink);
  // The same, for a native viewer: each message goes out as one secure message.
  Result<void> stream(secure::SecureWriter& writer) override;

  // Whether a wake or direct-path request may be served now (and notes the time if so).
  bool rate_ok();

  // The running flag is the open flag of Session: whoever reads the viewer's messages
  // closes the session when they end or one is rejected.

  const std::string& viewer() const { return viewer_; }
  Host& host() { return *host_; }

  // For the frame loop, its tests and the agent's accounts of a session.
  View view() { return view_.copy(); }
  std::uint64_t acked() const { return acked_.load(); }
  std::uint64_t last_sent() const { return last_sent_.load(); }
  // The grab of the picture in the frame being sent, for the sink to read while it sends
  // (on the frame loop's thread): where a change's time went, in the benchmarks.
  const screen::GrabTimes& sending_grab() const { return sending_grab_; }
  bool listening() const { return listen_.load(); }
  bool pulsing() const { return pulse_.load(); }
  input::Bounds input_area() { return input_area_->copy(); }
  std::uint64_t inputs_applied() const { return inputs_applied_->load(); }
  std::size_t incoming_count() {
    return incoming_.with([](auto& m) { return m.size(); });
  }
  std::size_t outgoing_count() {
    return outgoing_.with([](auto& q) { return q.size(); });
  }
  std::vector<std::uint64_t> outgoing_ids() {
    return outgoing_.with([](auto& q) {
      std::vector<std::uint64_t> ids;
      for (const auto& f : q) ids.push_back(f.id());
      return ids;
    });
  }
  // Takes the messages queued for the viewer (tests of message handling).
  std::vector<AgentMessage> take_outbox() {
    return outbox_->with([](auto& v) { return std::exchange(v, {}); });
  }

 private:
  friend class FrameLoop;
  friend class Pictures;
  ViewerSession(std::shared_ptr<Host> host, std::string viewer);

  Result<void> receive_file(const ViewerMessage::File& file);
  void fetch_copied();
  void file_got(const ViewerMessage::FileGot& got);
  void queue(AgentMessage message);
  Result<void> queue_file_reply(AgentMessage message);
  void run_task(std::function<void()> task);

  std::shared_ptr<Host> host_;
  std::string viewer_;
  std::shared_ptr<Channel<Job>> job_channel_;
  std::shared_ptr<Locked<input::Bounds>> input_area_;
  std::shared_ptr<Locked<std::optional<std::string>>> given_text_;
  std::shared_ptr<std::atomic<std::uint64_t>> inputs_applied_;
  Locked<View> view_;
  std::atomic<std::uint64_t> last_sent_{0};
  std::atomic<std::uint64_t> acked_{0};
  // Signalled for every message of the viewer and every message queued for it, so that a
  // frame loop waiting for room in its pacer's window wakes at once.
  Wakeup news_;
  // Shared with wake and direct-path tasks, which outlive no session but may still be
  // answering when the last reference goes.
  std::shared_ptr<Locked<std::vector<AgentMessage>>> outbox_;
  Locked<std::optional<std::chrono::steady_clock::time_point>> last_try_;
  std::atomic<std::uint64_t> inputs_at_picture_{0};
  screen::GrabTimes sending_grab_;  // the frame loop's alone
  Locked<std::map<std::uint64_t, files::Incoming>> incoming_;
  Locked<std::deque<files::Outgoing>> outgoing_;
  std::atomic<bool> listen_{false};
  std::atomic<bool> pulse_{false};
  // Wake and direct-path requests, each on a short thread of its own.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Locked<std::vector<Task>> tasks_;
  std::jthread worker_;
};

}  // namespace qm::session
