/*
 * Runs one session over an opened link. After the Hello is checked, the record is set up for the
 * session under the lock, a detached thread starts writing the outbox to the link, and the calling
 * thread reads messages and passes each to Session until a read, a decoding or a handler fails. A
 * relayed session may start one more thread, which prepares a direct link and then shuts the
 * relayed socket so that the caller can go on with the new one. The threads meet in the Guarded
 * record and in the two channels, for outgoing messages and for address candidates.
 */
#include "client/connection/talk.hpp"

#include <fcntl.h>

#include <cstdio>
#include <map>
#include <thread>
#include <variant>

#include "client/connection/frames.hpp"
#include "client/connection/runner.hpp"
#include "client/files/incoming.hpp"
#include "client/files/names.hpp"

namespace qm::connection {
namespace {

using Offers = Channel<std::vector<SocketAddress>>;

void print_line(const char* prefix, const std::string& text) {
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
}

// The only writer of the link.
void send_loop(Outbox::Receiver queue, secure::SecureWriter writer,
               std::shared_ptr<net::Socket> socket) {
  while (auto message = queue.receive()) {
    std::string json;
    json.reserve(128);
    ViewerMessage::serialize(*message, json);
    if (!writer.send(as_bytes(json))) break;
  }
  // A failed write must end the session too: this wakes the message loop's read.
  socket->shutdown();
}

// Waits on the offer channel for `pause`: false when the session ended meanwhile.
// Candidates arriving now belong to no try: they only end the pause early.
bool pause_on(Offers::Receiver& offers, Clock::duration pause) {
  return offers.receive_until(Clock::now() + pause).outcome != Offers::Receiver::Outcome::Closed;
}

// One try: gather candidates, send them through the running session, wait for the other side's,
// meet there and open the secure channel. The relayed session goes on all the while, so a failure
// here costs it nothing.
Result<Link> direct_try(DirectMover& mover, const Outbox::Sender& outbox, Offers::Receiver& offers,
                        const Credential& credential, const Timings& timings) {
  QM_TRY_ASSIGN(auto offer, mover.gather());
  if (!outbox.send(ViewerMessage::Direct{offer->candidates()})) {
    return fail("the session ended");
  }
  auto waited = offers.receive_until(Clock::now() + timings.direct_answer);
  if (waited.outcome == Offers::Receiver::Outcome::TimedOut) {
    return fail("the other computer didn't answer");
  }
  if (waited.outcome == Offers::Receiver::Outcome::Closed) return fail("the session ended");
  QM_TRY_ASSIGN(SocketAddress local, offer->connect(*waited.item));
  QM_TRY_ASSIGN(auto stream, connect_lan(local, timings.local_end_connect));
  return open_link(std::move(stream), credential, timings.io);
}

// Tries up to three times to prepare a direct link to replace the relayed session.
void try_direct(Outbox::Sender outbox, Offers::Receiver offers, Credential credential,
                std::shared_ptr<Guarded> guarded) {
  const Timings& timings = guarded->timings;
  DirectMover& mover = *guarded->services.direct;
  // Each entry is the wait after a failed try: 20 s, 2 minutes and 10 minutes by default. The loop
  // ends after the last wait without a further try.
  for (Clock::duration pause : timings.direct_pauses) {
    auto link = direct_try(mover, outbox, offers, credential, timings);
    if (link) {
      std::scoped_lock lock(guarded->mutex);
      Shared& shared = guarded->shared;
      // Session::end drops the offer sender before it takes this lock. While the channel is still
      // open here, run has yet to look for a pending link and will find this one; otherwise the
      // link is dropped.
      if (offers.closed() || shared.closed) return;
      shared.pending_link.emplace(std::move(*link));
      // Makes the relayed session's read fail, so talk returns NotConnected and run continues on
      // the stored link.
      shared.shut_session();
      return;
    }
    print_line("staying with the relay: ", link.error().text());
    if (!pause_on(offers, pause)) return;
  }
}

// The messages of one session after its opening.
class Session {
 public:
  // The session keeps references to `repaint` and `credential`, so both must outlive it.
  // `allow_direct` holds only if there is a mover, which try_direct dereferences without a check.
  Session(std::shared_ptr<Guarded> guarded, const Repaint& repaint, const Credential& credential,
          Outbox::Sender outbox, bool allow_direct)
      : guarded_(std::move(guarded)),
        shared_(guarded_->shared),
        repaint_(repaint),
        credential_(credential),
        outbox_(std::move(outbox)),
        allow_direct_(allow_direct && guarded_->services.direct) {
    // One decoder serves the whole session, because H.264 pictures build on earlier ones.
    if (guarded_->services.video) video_ = guarded_->services.video();
  }

  // False when the session is to end.
  bool handle(const AgentMessage& message, ByteView payload) {
    // Overload resolution picks the handler, so a new kind of message doesn't compile until it has
    // an `on`.
    return std::visit([&](const auto& m) { return on(m, payload); }, message.value);
  }

  // Called once the loop ends, before the session's objects go.
  void end() {
    // Dropping the offer sender ends a wait in try_direct, which would otherwise last up to its
    // full pause.
    offers_.reset();
    outbox_.reset();
    std::scoped_lock lock(guarded_->mutex);
    shared_.writer.reset();
    for (Transfer& row : shared_.transfers) {
      // Only files being received are lost with the session. Those being sent stay queued, and
      // talk restarts them.
      if (!row.sending && row.active()) row.note = std::string(LOST_TEXT);
    }
    if (shared_.socket) {
      // Shut down before the duplicate is closed: closing it alone would leave the connection open
      // through the link's own descriptor.
      shared_.shut_session();
      shared_.socket.reset();
    }
  }

 private:
  void repaint() const {
    if (repaint_) repaint_();
  }

  bool on(const AgentMessage::Hello&, ByteView) { return true; }

  bool on(const AgentMessage::State& m, ByteView) {
    // State messages can come many times, but a session starts at most one direct thread.
    if (m.state.can_meet && allow_direct_ && !direct_started_) {
      direct_started_ = true;
      auto [sender, receiver] = Offers::make();
      offers_.emplace(std::move(sender));
      // The thread is detached and can outlive this session, so it gets its own copies of the
      // outbox sender and the credential, and a share of the record.
      std::thread(try_direct, *outbox_, std::move(receiver), credential_, guarded_).detach();
    }
    {
      std::scoped_lock lock(guarded_->mutex);
      // The first State that allows pulses asks for them and starts the silence clock. Until then
      // `heard` is empty and neither silence nor a stall is reported.
      if (m.state.can_pulse && !shared_.heard) {
        shared_.post(ViewerMessage::Pulse{});
        shared_.heard = Clock::now();
      }
      shared_.state = m.state;
    }
    repaint();
    return true;
  }

  bool on(const AgentMessage::Clipboard& m, ByteView) {
    {
      std::scoped_lock lock(guarded_->mutex);
      shared_.agent_clipboard = m.text;
      shared_.clipboard_files = m.files;
    }
    repaint();
    return true;
  }

  bool on(const AgentMessage::Frame& m, ByteView payload) {
    // Decoding is the slow part and is done before the lock is taken, so the window isn't kept
    // waiting for it.
    auto pictures = video_ ? frame_pictures(m.header, payload, *video_, guarded_->services.order)
                           : Result<std::vector<Picture>>(fail("no video decoder"));
    if (!pictures) {
      print_line("bad frame: ", pictures.error().text());
      // A frame that can't be decoded ends the session, and the runner then connects again.
      return false;
    }
    {
      std::scoped_lock lock(guarded_->mutex);
      // Called after decoding, so the measured delay includes the decoding time.
      shared_.frame_arrived(m.header.inputs);
      shared_.updates.push_back(
          Update{std::move(*pictures), m.header.seq, m.header.width, m.header.height});
    }
    repaint();
    return true;
  }

  bool on(const AgentMessage::Sound&, ByteView payload) {
    {
      std::scoped_lock lock(guarded_->mutex);
      // Packets can still arrive after the sound was turned off; the first of them drops the
      // player.
      if (!shared_.listening) {
        player_.reset();
      } else if (!shared_.sound_note && (!player_ || player_->broken())) {
        auto started = guarded_->services.sound
                           ? guarded_->services.sound()
                           : Result<std::unique_ptr<SoundPlayer>>(fail("no speakers"));
        if (started) {
          player_ = std::move(*started);
        } else {
          shared_.sound_note = "Sound can't be played here. " + started.error().text();
        }
      }
    }
    // Played outside the lock, as only this thread uses the player. An error isn't handled here:
    // `broken` is asked at the next packet.
    if (player_) (void)player_->play(payload);
    return true;
  }

  bool on(const AgentMessage::File& m, ByteView payload) {
    {
      std::scoped_lock lock(guarded_->mutex);
      receive_chunk(m, payload);
    }
    repaint();
    return true;
  }

  bool on(const AgentMessage::NoFile& m, ByteView) {
    {
      std::scoped_lock lock(guarded_->mutex);
      // A refusal has no file, so its row has an empty name and id 0. The note makes it inactive,
      // and the next fetch_copied removes it.
      shared_.transfers.push_back(Transfer{"", m.why, std::nullopt, 0, 0, 0, false});
    }
    repaint();
    return true;
  }

  bool on(const AgentMessage::FileGot& m, ByteView) {
    {
      std::scoped_lock lock(guarded_->mutex);
      if (m.error) {
        fail_transfer(shared_, m.id, *m.error);
      } else {
        for (files::Outgoing& file : shared_.outgoing) {
          if (file.id() != m.id) continue;
          // Confirming moves the file's window, which is what lets pump_files below send more.
          // When the confirmed bytes reach the size, the row stops being active.
          file.confirm(m.upto);
          for (Transfer& row : shared_.transfers) {
            if (row.id == m.id && row.sending) {
              row.done = file.confirmed();
              break;
            }
          }
          break;
        }
        pump_files(shared_);
      }
    }
    repaint();
    return true;
  }

  bool on(const AgentMessage::Direct& m, ByteView) {
    // Without a direct thread there is nobody to take the candidates, and they are dropped.
    if (offers_) offers_->send(m.candidates);
    repaint();
    return true;
  }

  bool on(const AgentMessage::Pulse&, ByteView) { return true; }

  // Under the lock. The note goes on the row of this very transfer: an earlier row with
  // the same id (a finished or abandoned transfer) keeps its own.
  void refuse_file(Transfer& row, std::uint64_t id, const std::string& text) {
    row.note = text;
    shared_.post(ViewerMessage::FileGot{id, 0, text});
  }

  // Runs under the lock. A chunk at offset 0 begins a transfer with a new row and file; every
  // chunk accepted is answered with the total received so far. A file of 100 bytes in chunks of 60
  // and 40 is answered with 60, then 100, and leaves the map.
  void receive_chunk(const AgentMessage::File& m, ByteView payload) {
    if (m.offset == 0) {
      // The row is added before the checks, so a refused file also shows up in the list with its
      // reason.
      shared_.transfers.push_back(Transfer{files::clean_file_name(m.name), std::nullopt,
                                           std::nullopt, m.id, m.size, 0, false});
      // An earlier file of this id goes (and deletes its hidden file) before the new one
      // is made at the same hidden path.
      incoming_.erase(m.id);
      // Files are taken only once the user has asked for them and a download folder is known.
      if (!shared_.accept_files || !shared_.downloads) {
        refuse_file(shared_.transfers.back(), m.id, std::string(NOT_ACCEPTED_TEXT));
      } else {
        auto file = files::Incoming::create(*shared_.downloads, m.name, m.id, m.size);
        if (file) {
          incoming_.emplace(m.id, std::move(*file));
        } else {
          refuse_file(shared_.transfers.back(), m.id, file.error().message());
        }
      }
    }

    // The newest active row of this id: a transfer that began again under the same id
    // replaced the earlier one's file.
    Transfer* row = nullptr;
    for (Transfer& candidate : shared_.transfers) {
      if (candidate.id == m.id && !candidate.sending && candidate.active()) row = &candidate;
    }
    const auto found = incoming_.find(m.id);
    // A refused row carries a note and isn't active, so the remaining chunks of its file end here
    // without another answer.
    if (!row) {
      if (found != incoming_.end()) incoming_.erase(found);
      return;
    }
    // An older row of this id can still be active after the newer one was refused. Its file is
    // gone by then, so there is nothing to add to.
    if (found == incoming_.end()) return;
    files::Incoming& file = found->second;
    auto added = file.add(m.offset, payload);
    if (!added) {
      incoming_.erase(found);
      refuse_file(*row, m.id, added.error().message());
      return;
    }
    shared_.post(ViewerMessage::FileGot{m.id, file.received(), std::nullopt});
    row->done = file.received();
    // A path in the result is where the finished file was saved. Setting it makes the row
    // inactive.
    if (*added) row->saved_path = added->value().string();
    if (file.received() == file.size()) incoming_.erase(found);
  }

  // Declared before `shared_` and `allow_direct_`, which are initialised from it; members are
  // initialised in the order of declaration.
  std::shared_ptr<Guarded> guarded_;
  Shared& shared_;
  const Repaint& repaint_;
  const Credential& credential_;
  std::optional<Outbox::Sender> outbox_;
  bool allow_direct_;
  bool direct_started_ = false;
  std::optional<Offers::Sender> offers_;
  std::unique_ptr<VideoDecoder> video_;
  std::unique_ptr<SoundPlayer> player_;
  std::map<std::uint64_t, files::Incoming> incoming_;
};

bool is_our_hello(const Result<AgentMessage::Decoded>& decoded) {
  if (!decoded) return false;
  const auto* hello = std::get_if<AgentMessage::Hello>(&decoded->message.value);
  // The version has to be equal: an older and a newer agent both count as needing an update.
  return hello && hello->hello.protocol_version == PROTOCOL_VERSION;
}

}  // namespace

Status talk(Link link, const Credential& credential, const std::shared_ptr<Guarded>& guarded,
            const Repaint& repaint, bool via_relay, bool switched) {
  auto first = link.reader.receive();
  // Silence and a wrong answer differ: no message gives NotConnected and a quick retry, while
  // anything but our Hello gives UpdateNeeded and the long pause.
  if (!first) return Status::NotConnected;
  auto decoded = AgentMessage::decode(*first);
  if (!is_our_hello(decoded)) return Status::UpdateNeeded;
  const Hello hello = std::get<AgentMessage::Hello>(decoded->message.value).hello;

  auto [outbox, queue] = Outbox::make();
  {
    std::scoped_lock lock(guarded->mutex);
    Shared& shared = guarded->shared;
    // Checked under the same lock that publishes the socket and the writer below, so a connection
    // dropped during the opening doesn't start a session.
    if (shared.closed) return Status::NotConnected;
    // From now on liveness comes from the pulse and the watchdog.
    if (auto* reader = dynamic_cast<net::SocketReader*>(&link.reader.stream())) {
      // The limit set by open_link, 8 s by default, would otherwise end a session in which nothing
      // happens on the screen.
      reader->set_timeout(std::nullopt);
    }
    shared.updates.clear();
    shared.delays.clear();
    // The count restarts with the session. A stamp left on input 40 would wait for the new
    // session's fortieth input and give a false delay.
    shared.stamp.reset();
    shared.inputs_sent = 0;
    // Sent through `outbox` directly, since the record has no writer yet. That also puts the view
    // ahead of every other message.
    if (shared.kept_view) outbox.send(*shared.kept_view);
    shared.socket.reset();
    // The record gets a descriptor of its own, so either side can close its copy without touching
    // the other's, while a shutdown reaches both.
    const int copy = ::fcntl(link.socket->fd(), F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) shared.socket.emplace(copy);
    // Must come before the Listen message and pump_files below: without a writer the first is
    // dropped and the second sends nothing.
    shared.writer.emplace(outbox);
    shared.hello = hello;
    shared.heard.reset();
    shared.relayed = via_relay;
    shared.direct = switched;
    shared.status = Status::Connected;
    if (shared.listening) shared.post(ViewerMessage::Listen{true});
    // Chunks on their way when the last session ended may not have arrived, so each file is
    // restarted before sending resumes.
    for (files::Outgoing& file : shared.outgoing) file.restart();
    pump_files(shared);
  }
  if (repaint) repaint();
  // Messages queued above wait in the channel until this thread takes them. It shares the socket,
  // so it can still shut it down after the link has gone.
  std::thread(send_loop, std::move(queue), std::move(link.writer), link.socket).detach();

  // Only a relayed session looks for a direct path, and not once the switch has been made.
  Session session(guarded, repaint, credential, std::move(outbox), via_relay && !switched);
  Bytes bytes;  // one buffer for every message of the connection
  // A shutdown by the watchdog, the writer thread or try_direct ends the loop here, as a failed
  // read.
  while (link.reader.receive(bytes)) {
    auto message = AgentMessage::decode(bytes);
    if (!message) break;
    {
      std::scoped_lock lock(guarded->mutex);
      // Any message counts as a sign of life, but only after the State handler has started the
      // clock.
      if (guarded->shared.heard) guarded->shared.heard = Clock::now();
    }
    if (!session.handle(message->message, message->payload)) break;
  }
  session.end();
  return Status::NotConnected;
}

}  // namespace qm::connection
