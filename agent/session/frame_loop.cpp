/*
 * Runs the sending side of one viewer's session on the calling thread: a greeting, then turns
 * until the session closes, the host stops or the viewer is no longer known. A turn runs the small
 * steps in a fixed order (state, pulse, clipboard, queued messages, sound, files), then sends a
 * picture, waits for room or sleeps. Changes made elsewhere reach the loop through the session's
 * fields, which it reads again as the turns go by. A failed send ends the loop with its error,
 * while the other endings return success.
 */
#include <cstdio>
#include <thread>

#include "agent/hear/hearing.hpp"
#include "agent/pace/pace.hpp"
#include "agent/session/pictures.hpp"
#include "agent/session/session.hpp"

namespace qm::session {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kStateEvery = std::chrono::seconds(1);
constexpr auto kPulseEvery = std::chrono::seconds(1);
constexpr auto kClipboardEvery = std::chrono::milliseconds(200);
constexpr auto kSoundRetry = std::chrono::seconds(5);
}  // namespace

// The loop's working state; nothing of it is shared.
class FrameLoop {
 public:
  FrameLoop(ViewerSession& session, const Sink& sink)
      : s_(session), sink_(sink), pictures_(session) {}

  Result<void> run() {
    awake_ = s_.host_->keep_awake();
    QM_TRY(send(AgentMessage::Hello{
        Hello{PROTOCOL_VERSION, s_.host_->computer_name(), s_.host_->os_name()}}));
    auto now = Clock::now();
    pulse_at_ = clipboard_at_ = sound_at_ = now;
    // Taking the count now keeps what was already on the clipboard from being offered.
    clip_count_ = s_.host_->clipboard().count();
    if (!s_.is_open()) return {};
    auto result = turns();
    // Sound first, the screen stream last.
    hearing_.reset();
    return result;
  }

 private:
  Result<void> send(const AgentMessage& message, ByteView payload = {}) {
    QM_TRY_ASSIGN(Bytes framed, AgentMessage::encode(message, payload));
    return sink_(framed);
  }

  Result<std::uint64_t> send_frame(std::uint32_t width, std::uint32_t height, Encoding encoding,
                                   std::vector<Strip> strips, ByteView payload) {
    std::uint64_t seq = ++frames_;
    // Before the frame leaves, so that its acknowledgement can never look premature.
    s_.last_sent_.exchange(seq);
    FrameHeader header{
        seq, width, height, encoding, std::move(strips), s_.inputs_at_picture_.load()};
    QM_TRY(send(AgentMessage::Frame{std::move(header)}, payload));
    return seq;
  }

  Result<void> turns() {
    FrameSender sender = [this](std::uint32_t w, std::uint32_t h, Encoding e,
                                std::vector<Strip> strips, ByteView payload) {
      return send_frame(w, h, e, std::move(strips), payload);
    };
    for (;;) {
      Host& host = *s_.host_;
      if (!host.running() || !host.knows(s_.viewer_)) return {};
      View view = s_.view_.copy();
      QM_TRY(state_step(view));
      QM_TRY(pulse_step());
      QM_TRY(clipboard_step(view));
      QM_TRY(outbox_step());
      QM_TRY(sound_step());
      QM_TRY(files_step());
      const std::uint64_t news = s_.news_.count();  // before the acknowledgement is read
      // One acknowledgement can cover several frames: 7 with 5, 6 and 7 in flight yields three
      // round trips.
      for (auto rtt : pace_.arrived(s_.acked_.load())) host.record_latency(rtt);
      if (!pace_.has_room()) {
        // Until the viewer acknowledges (or sends or is sent anything else); bounded, so that
        // sound and the other steps go on as they would while waiting for a screen frame.
        s_.news_.wait(news, Pictures::kFrameWait);
      } else if (!host.demo() && !host.screen_allowed()) {
        // Without the sleep the loop would spin; the other steps still run about three times a
        // second.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      } else {
        QM_TRY(pictures_.step(view, pace_, sender));
      }
      if (!s_.is_open()) return {};
    }
  }

  Result<void> state_step(const View& view) {
    auto now = Clock::now();
    // A changed display skips the one-second limit. The first turn passes too, as checked_at_ is
    // empty, so clipboard_step() finds last_state_ set.
    if (checked_at_ && now - *checked_at_ <= kStateEvery && checked_display_ == view.display) {
      return {};
    }
    checked_at_ = now;
    checked_display_ = view.display;
    AgentState state = s_.state();
    if (last_state_ && *last_state_ == state) return {};
    QM_TRY(send(AgentMessage::State{state}));
    last_state_ = std::move(state);
    return {};
  }

  Result<void> pulse_step() {
    if (!s_.pulse_.load() || Clock::now() - pulse_at_ <= kPulseEvery) return {};
    pulse_at_ = Clock::now();
    return send(AgentMessage::Pulse{});
  }

  Result<void> clipboard_step(const View& view) {
    if (Clock::now() - clipboard_at_ <= kClipboardEvery) return {};
    clipboard::Clipboard& board = s_.host_->clipboard();
    // Read before the contents, so a copy made in between shows up as a new count and is looked at
    // next time.
    std::uint64_t count = board.count();
    clipboard_at_ = Clock::now();
    bool changed = count != clip_count_;
    // A change seen while it may not be offered is never offered later.
    clip_count_ = count;
    if (!changed || !view.active || !last_state_ || !last_state_->control_allowed) return {};
    auto files = board.files();
    if (files.empty()) {
      auto text = board.read();
      if (text) {
        // Text that equals given_text_ isn't sent, or the two clipboards would echo each other.
        bool echo = s_.given_text_->with(
            [&](const std::optional<std::string>& given) { return given && *given == *text; });
        if (echo) return {};
      }
      // When read() gives no text either, the message still goes out, with no text and a file
      // count of 0.
      return send(AgentMessage::Clipboard{std::move(text), 0});
    }
    auto count_files = static_cast<std::uint32_t>(files.size());
    if (s_.host_->was_given(board.files())) return {};
    return send(AgentMessage::Clipboard{std::nullopt, count_files});
  }

  // No session lock is held while a message goes out: a send may wait for the viewer, whose
  // messages are handled meanwhile under those same locks.
  Result<void> outbox_step() {
    // The box is emptied in one go; messages added during the sends wait for the next turn.
    auto taken =
        s_.outbox_->with([](std::vector<AgentMessage>& box) { return std::exchange(box, {}); });
    for (const auto& message : taken) QM_TRY(send(message));
    return {};
  }

  Result<void> sound_step() {
    // Tested every turn, so losing the permission stops the sound on the next one. sound_at_ isn't
    // touched, so listening again needs no new delay.
    if (!s_.listen_.load() || !s_.host_->may_control(s_.viewer_)) {
      hearing_.reset();
      return {};
    }
    if (hearing_) {
      if (auto problem = hearing_->problem()) {
        std::fprintf(stderr, "sound: %s\n", problem->message().c_str());
        hearing_.reset();
        // Sound trouble doesn't end the session: the next try comes after 5 s.
        sound_at_ = Clock::now() + kSoundRetry;
        return {};
      }
      for (const auto& packet : hearing_->take()) QM_TRY(send(AgentMessage::Sound{}, packet));
      return {};
    }
    if (Clock::now() <= sound_at_) return {};
    auto started = s_.host_->demo() ? hear::Hearing::demo() : hear::Hearing::start();
    if (started) {
      hearing_.emplace(std::move(*started));
    } else {
      std::fprintf(stderr, "sound: %s\n", started.error().message().c_str());
      sound_at_ = Clock::now() + kSoundRetry;
    }
    return {};
  }

  Result<void> files_step() {
    struct Out {
      AgentMessage message;
      Bytes payload;
    };
    for (;;) {
      // One chunk is taken per lock hold and sent after the lock is released, so the queue can be
      // changed between chunks. The front file alone makes progress; later ones wait until it is
      // done or fails.
      auto next = s_.outgoing_.with([](std::deque<files::Outgoing>& queue) -> std::optional<Out> {
        while (!queue.empty()) {
          files::Outgoing& file = queue.front();
          // An error drops the file and tells the viewer why; an empty result means nothing can go
          // now, either because the file is done or because confirmations are missing.
          auto chunk = file.next();
          if (!chunk) {
            std::string why = chunk.error().message();
            queue.pop_front();
            return Out{AgentMessage::NoFile{std::move(why)}, {}};
          }
          if (*chunk) {
            return Out{AgentMessage::File{file.id(), file.name(), file.size(), (*chunk)->offset},
                       std::move((*chunk)->bytes)};
          }
          if (!file.done()) break;  // waits for the viewer's confirmations
          queue.pop_front();
        }
        return std::nullopt;
      });
      if (!next) return {};
      QM_TRY(send(next->message, next->payload));
    }
  }

  ViewerSession& s_;
  const Sink& sink_;
  std::unique_ptr<Host::Awake> awake_;  // first in, last out
  std::optional<hear::Hearing> hearing_;
  Pictures pictures_;
  pace::Pace pace_;
  std::uint64_t frames_ = 0;
  std::optional<AgentState> last_state_;
  std::optional<Clock::time_point> checked_at_;
  std::optional<std::uint32_t> checked_display_;
  Clock::time_point pulse_at_, clipboard_at_, sound_at_;
  std::uint64_t clip_count_ = 0;
};

Result<void> ViewerSession::stream(secure::SecureWriter& writer) {
  // The lambda becomes a temporary Sink that lives until the inner call returns, which matters
  // because FrameLoop keeps only a reference to it.
  return stream([&writer](ByteView framed) { return writer.send(framed); });
}

Result<void> ViewerSession::stream(const Sink& sink) {
  FrameLoop loop(*this, sink);
  return loop.run();
}

}  // namespace qm::session
