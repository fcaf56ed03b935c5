/*
 * Carries out what a viewer asks, one decoded message at a time. Quick effects are stored straight
 * in session state, input and clipboard texts go through job_channel_ to the worker, and wake-ups
 * and direct-path answers run as separate tasks because they may take long. Uploads collect in
 * incoming_ and files for the viewer in outgoing_, each behind its own lock, while replies go to
 * the outbox. Once a message is decoded, handling it ends with a signal on news_.
 */
#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "agent/session/session.hpp"
#include "protocol/base64.hpp"

namespace qm::session {

namespace {
// Inherits the call operator of every lambda, so that std::visit picks the handler by the
// alternative's type and a message type without a handler doesn't compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

void ViewerSession::queue(AgentMessage message) {
  outbox_->with([&](auto& box) { box.push_back(std::move(message)); });
  news_.signal();
}

// The bounded counterpart of queue(): a viewer that sends file chunks without taking the replies
// gets an error from handle() instead of growing the outbox without end.
Result<void> ViewerSession::queue_file_reply(AgentMessage message) {
  return outbox_->with([&](auto& box) -> Result<void> {
    if (box.size() >= kMaxOutbox) return fail("too many files at once");
    box.push_back(std::move(message));
    news_.signal();
    return {};
  });
}

// Fails for an unknown viewer, undecodable bytes or a file reply that can't be queued. A wake or
// stop request without the right to control is dropped and still counts as success.
Result<void> ViewerSession::handle(ByteView bytes) {
  if (!host_->knows(viewer_)) return fail("no longer welcome");
  QM_TRY_ASSIGN(ViewerMessage message, ViewerMessage::deserialize(bytes));
  // Once the message has taken effect, the frame loop may have something to do.
  struct SignalAfter {
    Wakeup& news;
    ~SignalAfter() { news.signal(); }
  } signal_after{news_};
  return std::visit(
      Overload{
          [&](ViewerMessage::Ack& ack) -> Result<void> {
            // Only frames that went out count; the pacer would otherwise measure nonsense.
            if (ack.seq > last_sent_.load()) return {};
            // Raises acked_ to the highest number seen and never lowers it. With acked_ at 7, an
            // ack of 5 changes nothing; an ack of 9 is stored, and if another thread stores 8
            // first, the failed exchange reloads `seen` and tries again.
            auto seen = acked_.load();
            while (ack.seq > seen && !acked_.compare_exchange_weak(seen, ack.seq)) {
            }
            return {};
          },
          [&](ViewerMessage::View& v) -> Result<void> {
            View view{v.display, std::clamp(v.max_width, kMinWidth, kMaxWidth), v.active, v.video,
                      v.scaled};
            view_.set(view);
            return {};
          },
          [&](ViewerMessage::Wake& wake) -> Result<void> {
            // The permission comes first because rate_ok() notes the time when it agrees: a
            // refused wake must not use up the turn of a later direct-path request, which shares
            // that limit.
            if (host_->may_control(viewer_) && rate_ok()) {
              run_task([host = host_, targets = std::move(wake.targets)] { host->wake(targets); });
            }
            return {};
          },
          [&](ViewerMessage::Direct& direct) -> Result<void> {
            if (rate_ok()) {
              // The task gets copies and shared pointers, never `this`, since the session's
              // destructor joins it.
              run_task([host = host_, box = outbox_, viewer = viewer_,
                        candidates = std::move(direct.candidates)] {
                auto answer = host->answer_direct(viewer, candidates);
                if (answer) {
                  box->with(
                      [&](auto& b) { b.push_back(AgentMessage::Direct{std::move(*answer)}); });
                } else {
                  std::fprintf(stderr, "direct path: %s\n", answer.error().message().c_str());
                }
              });
            }
            return {};
          },
          [&](ViewerMessage::Clipboard& clip) -> Result<void> {
            if (clip.text.size() <= kMaxClipboardText) {
              job_channel_->send(Job{Job::Clipboard{std::move(clip.text)}});
            }
            return {};
          },
          [&](ViewerMessage::Input& input) -> Result<void> {
            // Permission isn't asked here; the worker asks when it reaches the job, so a right
            // withdrawn in between still counts.
            job_channel_->send(Job{std::move(input.event)});
            return {};
          },
          [&](ViewerMessage::Listen& listen) -> Result<void> {
            listen_.exchange(listen.on && host_->may_control(viewer_));
            return {};
          },
          [&](ViewerMessage::File& file) -> Result<void> { return receive_file(file); },
          [&](ViewerMessage::FetchCopied&) -> Result<void> {
            fetch_copied();
            return {};
          },
          [&](ViewerMessage::FileGot& got) -> Result<void> {
            file_got(got);
            return {};
          },
          [&](ViewerMessage::Pulse&) -> Result<void> {
            pulse_.exchange(true);
            return {};
          },
          [&](ViewerMessage::StopProgram& stop) -> Result<void> {
            if (host_->may_control(viewer_)) host_->stop_program(stop.id);
            return {};
          },
      },
      message.value);
}

Result<void> ViewerSession::receive_file(const ViewerMessage::File& file) {
  // Dropping the partial file makes later chunks of the same id fail too, until one with offset 0
  // starts it again.
  auto failed = [&](std::string why) {
    incoming_.with([&](auto& files) { files.erase(file.id); });
    return queue_file_reply(AgentMessage::FileGot{file.id, 0, std::move(why)});
  };
  if (!host_->may_control(viewer_)) return failed("That computer doesn't accept files from you");
  QM_TRY_ASSIGN(Bytes data, base64::decode(file.data));

  // Carries the result out of the locked part, because failed() takes the incoming_ lock itself
  // and the host is better called without it.
  struct Outcome {
    std::optional<std::string> error;
    std::uint64_t upto = 0;
    std::optional<std::filesystem::path> saved;
  };
  Outcome outcome = incoming_.with([&](std::map<std::uint64_t, files::Incoming>& files) {
    Outcome o;
    if (file.offset == 0) {
      if (files.size() >= kMaxIncoming) {
        o.error = "Too many files at once";
        return o;
      }
      // A file that starts again under the same id replaces the old one.
      files.erase(file.id);
      auto made = files::Incoming::create(host_->downloads_folder(), file.name, file.id, file.size);
      if (!made) {
        o.error = made.error().message();
        return o;
      }
      files.emplace(file.id, std::move(*made));
    }
    // A chunk with a later offset finds no entry when the transfer failed earlier or the viewer
    // cancelled it through FileGot.
    auto found = files.find(file.id);
    if (found == files.end()) {
      o.error = "That file was cancelled";
      return o;
    }
    auto added = found->second.add(file.offset, data);
    if (!added) {
      o.error = added.error().message();
      return o;
    }
    // Read before the erase below, which ends the life of the entry. The inner optional of `added`
    // holds a path only once the file is complete.
    o.upto = found->second.received();
    if (*added) {
      o.saved = std::move(**added);
      files.erase(found);
    }
    return o;
  });
  if (outcome.error) return failed(std::move(*outcome.error));
  if (outcome.saved) host_->file_arrived(viewer_, outcome.saved->string());
  return queue_file_reply(AgentMessage::FileGot{file.id, outcome.upto, std::nullopt});
}

void ViewerSession::fetch_copied() {
  if (!host_->may_control(viewer_)) {
    queue(AgentMessage::NoFile{"That computer doesn't share files with you"});
    return;
  }
  auto paths = host_->clipboard().files();
  if (paths.empty()) {
    queue(AgentMessage::NoFile{"No file is copied over there. Copy one first, then get it here"});
    return;
  }
  if (paths.size() > kMaxFetched) paths.resize(kMaxFetched);
  // All or nothing: if one file can't be opened, those already opened are released with this
  // vector and none is queued.
  std::vector<files::Outgoing> opened;
  for (const auto& path : paths) {
    auto file = files::Outgoing::open(path);
    if (!file) {
      queue(AgentMessage::NoFile{file.error().message()});
      return;
    }
    opened.push_back(std::move(*file));
  }
  // Each queued file holds a descriptor until it is sent; a viewer repeating its request
  // must not use up the descriptors every other session needs too.
  bool queued = outgoing_.with([&](auto& queue) {
    if (queue.size() + opened.size() > kMaxFetched) return false;
    for (auto& f : opened) queue.push_back(std::move(f));
    return true;
  });
  if (!queued) queue(AgentMessage::NoFile{"Too many files at once"});
}

// An id may belong to either direction. Without an error it confirms progress of an outgoing file,
// and an id no longer queued is ignored; with an error it cancels the transfer on both sides.
void ViewerSession::file_got(const ViewerMessage::FileGot& got) {
  outgoing_.with([&](std::deque<files::Outgoing>& queue) {
    if (!got.error) {
      auto it = std::find_if(queue.begin(), queue.end(),
                             [&](const files::Outgoing& f) { return f.id() == got.id; });
      if (it != queue.end()) it->confirm(got.upto);
      return;
    }
    std::erase_if(queue, [&](const files::Outgoing& f) { return f.id() == got.id; });
    // The one place that holds two session locks: always outgoing, then incoming.
    incoming_.with([&](auto& files) { files.erase(got.id); });
  });
}

}  // namespace qm::session
