/*
 * Keeps the record that the window and the connection's threads share, and the steps that change
 * it. Messages go into the running session's outbox or are dropped when there is none, while the
 * latest view is kept for the next session. Input delay is measured by stamping a press with its
 * input number and waiting for a frame that reports that number as carried out. Queued files are
 * sent chunk by chunk from the front of the queue. None of these functions takes the mutex itself,
 * so the caller must hold it.
 */
#include "client/connection/shared.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <variant>

#include "protocol/base64.hpp"

namespace qm::connection {

void Shared::post(ViewerMessage message) {
  if (writer) writer->send(std::move(message));
}

void Shared::listen(bool on) {
  listening = on;
  sound_note.reset();
  post(ViewerMessage::Listen{on});
}

void Shared::fetch_copied() {
  // Finished and failed rows leave the list before the new files add theirs.
  prune_transfers(transfers);
  clipboard_files = 0;
  // The session refuses incoming files until this is set.
  accept_files = true;
  post(ViewerMessage::FetchCopied{});
}

void Shared::send(ViewerMessage message, Clock::time_point now) {
  // Kept even without a session: talk sends it as the first message of the next one.
  if (std::holds_alternative<ViewerMessage::View>(message.value)) kept_view = message;
  if (!writer) return;
  if (const auto* input = std::get_if<ViewerMessage::Input>(&message.value)) {
    // Only inputs handed to a writer are counted, because frames report their progress in the same
    // numbering.
    ++inputs_sent;
    const auto& event = input->event.value;
    bool press = std::holds_alternative<InputEvent::Text>(event);
    if (const auto* button = std::get_if<InputEvent::MouseButton>(&event)) press = button->pressed;
    if (const auto* key = std::get_if<InputEvent::Key>(&event)) press = key->pressed;
    // Releases and movements aren't stamped. A press within 2 s of a pending stamp leaves it
    // alone, so fast typing doesn't keep restarting the measurement.
    if (press && (!stamp || now - stamp->second > STAMP_AGE)) stamp = std::pair(inputs_sent, now);
  }
  writer->send(std::move(message));
}

void Shared::frame_arrived(std::uint64_t inputs, Clock::time_point now) {
  // A stamp on input 7 waits through a frame that reports 6 and is taken by the first one that
  // reports 7 or more.
  if (!stamp || stamp->first > inputs) return;
  const auto age = now - stamp->second;
  stamp.reset();
  if (age >= STAMP_AGE) return;
  delays.push_back(age);
  if (delays.size() > MAX_DELAYS) delays.pop_front();
}

Clock::duration Shared::silence(Clock::time_point now) const {
  return heard ? now - *heard : Clock::duration::zero();
}

bool Shared::stalled(Clock::duration limit, Clock::time_point now) const {
  return status == Status::Connected && heard && now - *heard > limit;
}

void Shared::shut_session() const {
  // Shutdown acts on the connection, not on this descriptor alone, so a read blocked on the
  // session's own descriptor wakes too.
  if (socket) ::shutdown(socket->fd(), SHUT_RDWR);
}

void pump_files(Shared& shared) {
  while (shared.writer && !shared.outgoing.empty()) {
    files::Outgoing& front = shared.outgoing.front();
    auto chunk = front.next();
    if (!chunk) {
      // Copied first, because fail_transfer erases the file that `front` refers to.
      const std::uint64_t id = front.id();
      fail_transfer(shared, id, chunk.error().message());
      continue;
    }
    if (!*chunk) {
      // No chunk and not done means the window is full: sending goes on when a confirmation calls
      // this again. A done file makes room for the next.
      if (!front.done()) return;
      shared.outgoing.pop_front();
      continue;
    }
    shared.writer->send(ViewerMessage::File{front.id(), front.name(), front.size(),
                                            (*chunk)->offset, base64::encode((*chunk)->bytes)});
  }
}

void fail_transfer(Shared& shared, std::uint64_t id, const std::string& text) {
  std::erase_if(shared.outgoing, [&](const files::Outgoing& file) { return file.id() == id; });
  const auto row = std::find_if(shared.transfers.begin(), shared.transfers.end(),
                                [&](const Transfer& t) { return t.id == id; });
  if (row != shared.transfers.end()) row->note = text;
}

void prune_transfers(std::vector<Transfer>& rows) {
  std::erase_if(rows, [](const Transfer& row) { return !row.active(); });
}

}  // namespace qm::connection
