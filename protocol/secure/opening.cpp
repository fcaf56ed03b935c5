/*
 * Opens a connection from both ends and leaves a SecureChannel when it succeeds. The viewer sends
 * a mode byte and a greeting; receive_viewer reads both and passes the streams to receive_known or
 * receive_by_code. With a code, the greeting is a SPAKE2 message, the agent replies with its own,
 * and the key derived from the two goes into the handshake; the viewer then introduces itself and
 * waits for a Credential. With a stored credential, the greeting is its id and its key goes
 * straight into the handshake. Stream ownership moves along with each step, and scope guards close
 * the streams on early returns.
 */
#include "protocol/secure/opening.hpp"

#include <sodium.h>

#include "protocol/json/utf8.hpp"
#include "protocol/secure/handshake.hpp"
#include "protocol/secure/spake2.hpp"

namespace qm::secure {
namespace {

// These three are attached as context to the viewer's errors, one for each stage at which the
// agent may drop the connection: before its reply, in the handshake, and while the owner decides.
constexpr std::string_view TOO_MANY = "Too many attempts. Wait a minute and try again";
constexpr std::string_view WRONG_CODE = "That code isn't right";
constexpr std::string_view NOT_LET_IN = "They didn't let you in";

// Closes both streams when an opening fails before they pass into a channel.
class CloseOnFailure {
 public:
  // Keeps raw pointers, so release() must run before the unique_ptrs are moved on; otherwise the
  // destructor could close streams that now belong to a channel, or no longer exist.
  CloseOnFailure(ReadStream& reader, WriteStream& writer) : reader_(&reader), writer_(&writer) {}
  ~CloseOnFailure() {
    if (reader_) reader_->close();
    if (writer_) writer_->close();
  }
  void release() { reader_ = nullptr, writer_ = nullptr; }

 private:
  ReadStream* reader_;
  WriteStream* writer_;
};

// Closes the channel's streams unless released; for failures after the handshake.
class CloseChannelOnFailure {
 public:
  // Declare this after the channel it guards, so that it runs while the channel still exists, and
  // release it before the channel is moved into a result.
  explicit CloseChannelOnFailure(SecureChannel& channel) : channel_(&channel) {}
  ~CloseChannelOnFailure() {
    if (!channel_) return;
    channel_->reader.stream().close();
    channel_->writer.stream().close();
  }
  void release() { channel_ = nullptr; }

 private:
  SecureChannel* channel_;
};

// Wipes a key on every way out of the function that holds it.
class WipeOnExit {
 public:
  // Holds a reference, so the key must be declared first and stay in place. Copies made elsewhere
  // are not wiped.
  explicit WipeOnExit(pairing::Key& key) : key_(key) {}
  ~WipeOnExit() { sodium_memzero(key_.data(), key_.size()); }

 private:
  pairing::Key& key_;
};

Result<void> write_mode(WriteStream& writer, ConnectionMode mode) {
  const std::uint8_t byte = static_cast<std::uint8_t>(mode);
  return writer.write_all({&byte, 1});
}

// The same words as the standard UTF-8 decoders that peers may be written with.
Result<std::string> decode_utf8(ByteView bytes) {
  // sequence_length gives a positive length for a good sequence and a negated byte count for a bad
  // one. For the bytes 61 e2 82, a result of -2 at index 1 reaches the end of the text (1 + 2 = 3)
  // and e2 is a possible lead byte, so the error is the incomplete one. A final ff is reported as
  // invalid, since no sequence starts with it.
  const std::string_view text = as_text(bytes);
  for (std::size_t at = 0; at < text.size();) {
    const int length = json::utf8::sequence_length(text, at);
    if (length > 0) {
      at += static_cast<std::size_t>(length);
      continue;
    }
    // A valid start cut off by the end of the text is incomplete rather than invalid.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (at + static_cast<std::size_t>(-length) == text.size() && lead >= 0xc2 && lead <= 0xf4) {
      return fail("incomplete utf-8 byte sequence from index " + std::to_string(at));
    }
    return fail("invalid utf-8 sequence of " + std::to_string(-length) + " bytes from index " +
                std::to_string(at));
  }
  return std::string(text);
}

// The agent's side for Pair and Visit. A wrong code is not noticed by SPAKE2 itself: both sides
// finish with different secrets, and the handshake is the first step to fail.
Result<Admitted> receive_by_code(std::unique_ptr<ReadStream> reader,
                                 std::unique_ptr<WriteStream> writer, Admission& agent,
                                 ConnectionMode mode, const Bytes& greeting) {
  CloseOnFailure streams(*reader, *writer);
  std::string code;
  if (mode == ConnectionMode::Pair) {
    // The attempt is counted before the code is fetched or the greeting examined, so a malformed
    // greeting uses up an attempt too.
    QM_TRY(agent.allow_attempt());
    code = agent.code();
  } else {
    QM_TRY_ASSIGN(code, agent.begin_visit());
  }
  QM_TRY_ASSIGN(const std::string normalized, pairing::normalize_code(code));
  const auto ids = pairing::identities();
  QM_TRY_ASSIGN(const Spake2 spake,
                Spake2::start(Spake2::Side::B, as_bytes(normalized), ids.a, ids.b));
  // Nothing is written before the viewer's message has been checked.
  QM_TRY_ASSIGN(Bytes secret, spake.finish(greeting));
  QM_TRY(write_greeting(*writer, spake.message()));
  pairing::Key key = pairing::exchange_key(std::move(secret));
  WipeOnExit wipe_key(key);

  // The guard lets go before the move, because handshake takes ownership of both streams.
  streams.release();
  auto handshaken = handshake(std::move(reader), std::move(writer), key, false);
  if (!handshaken) return std::move(handshaken).error().context("wrong pairing code");
  SecureChannel channel = std::move(*handshaken);
  CloseChannelOnFailure guard(channel);

  // Reached only after the handshake has shown that the viewer derived the same key, and so knew
  // the code.
  QM_TRY(agent.code_accepted(normalized));
  QM_TRY_ASSIGN(const Bytes introduction_json, channel.reader.receive());
  QM_TRY_ASSIGN(const Introduction introduction,
                Introduction::from_json(as_text(introduction_json)));
  // Both ends compute this number from the shared key, so the one the owner types can be compared
  // without being sent.
  const std::string number = pairing::number(key);
  QM_TRY_ASSIGN(
      const Credential credential,
      agent.wait_for_answer(introduction.viewer_name, mode == ConnectionMode::Visit, number));
  const std::string credential_json = write_credential(credential);
  QM_TRY(channel.writer.send(as_bytes(credential_json)));
  guard.release();
  return Admitted{std::move(channel), credential.id};
}

Result<Admitted> receive_known(std::unique_ptr<ReadStream> reader,
                               std::unique_ptr<WriteStream> writer, Admission& agent,
                               const Bytes& greeting) {
  CloseOnFailure streams(*reader, *writer);
  // A Known greeting is nothing but the credential id, which lookup turns into the key. An
  // undecodable or unknown id ends the opening before the agent has written anything.
  QM_TRY_ASSIGN(std::string id, decode_utf8(greeting));
  const auto key = agent.lookup(id);
  if (!key) return fail("unknown device");
  streams.release();
  QM_TRY_ASSIGN(SecureChannel channel,
                handshake(std::move(reader), std::move(writer), *key, false));
  return Admitted{std::move(channel), std::move(id)};
}

}  // namespace

std::string write_credential(const Credential& credential) {
  return credential.to_json();
}

Result<Credential> read_credential(ByteView message) {
  return Credential::from_json(as_text(message));
}

Result<Paired> pair_over_socket(std::unique_ptr<ReadStream> reader,
                                std::unique_ptr<WriteStream> writer, std::string_view typed_code,
                                std::string_view viewer_name,
                                const std::function<void(const std::string&)>& on_number) {
  CloseOnFailure streams(*reader, *writer);
  // A code that cannot be normalized fails here, before a byte is sent, so it costs no attempt at
  // the agent.
  QM_TRY_ASSIGN(const std::string code, pairing::normalize_code(typed_code));
  const auto ids = pairing::identities();
  QM_TRY_ASSIGN(const Spake2 spake, Spake2::start(Spake2::Side::A, as_bytes(code), ids.a, ids.b));
  // The form of the code picks the mode, which tells the agent whether to check against its
  // pairing code or to begin a visit.
  QM_TRY(
      write_mode(*writer, pairing::is_visit(code) ? ConnectionMode::Visit : ConnectionMode::Pair));
  QM_TRY(write_greeting(*writer, spake.message()));

  // An agent that refuses the attempt closes the connection without a reply.
  auto reply = read_greeting(*reader);
  if (!reply) return std::move(reply).error().context(std::string(TOO_MANY));
  // finish checks only the form of the reply. A mistyped code passes this point and shows up as
  // WRONG_CODE from the handshake below.
  auto secret = spake.finish(*reply);
  if (!secret) return fail("Pairing failed");
  pairing::Key key = pairing::exchange_key(std::move(*secret));
  WipeOnExit wipe_key(key);

  streams.release();
  auto handshaken = handshake(std::move(reader), std::move(writer), key, true);
  if (!handshaken) return std::move(handshaken).error().context(std::string(WRONG_CODE));
  SecureChannel channel = std::move(*handshaken);
  CloseChannelOnFailure guard(channel);

  const std::string introduction = Introduction{std::string(viewer_name)}.to_json();
  QM_TRY(channel.writer.send(as_bytes(introduction)));
  // Must come before the blocking receive: the agent answers only after its owner has dealt with
  // this number, so showing it later would leave both sides waiting.
  on_number(pairing::number(key));

  // The agent closes the connection when its owner refuses or does not answer.
  auto answer = channel.reader.receive();
  if (!answer) return std::move(answer).error().context(std::string(NOT_LET_IN));
  QM_TRY_ASSIGN(Credential credential, read_credential(*answer));
  guard.release();
  return Paired{std::move(credential), std::move(channel)};
}

Result<SecureChannel> greet_with_credential(std::unique_ptr<ReadStream> reader,
                                            std::unique_ptr<WriteStream> writer,
                                            const Credential& credential) {
  {
    // The inner block limits the guard to the two writes; after it, handshake owns the streams.
    CloseOnFailure streams(*reader, *writer);
    QM_TRY(write_mode(*writer, ConnectionMode::Known));
    QM_TRY(write_greeting(*writer, as_bytes(credential.id)));
    streams.release();
  }
  return handshake(std::move(reader), std::move(writer), credential.key, true);
}

Result<Admitted> receive_viewer(std::unique_ptr<ReadStream> reader,
                                std::unique_ptr<WriteStream> writer, Admission& agent,
                                Clock::duration limit) {
  ReadStream& read_end = *reader;
  // One fixed moment for the whole opening, not a limit per read, so a peer that sends a byte at a
  // time cannot stretch it.
  read_end.set_deadline(Clock::now() + limit);
  // The lambda gathers every early return into one result, so the deadline is cleared in a single
  // place below.
  Result<Admitted> admitted = [&]() -> Result<Admitted> {
    CloseOnFailure streams(*reader, *writer);
    std::uint8_t mode_byte = 0;
    QM_TRY(read_exact(*reader, {&mode_byte, 1}));
    // The cast accepts any byte, even one that names no enumerator, which is why the value is
    // compared with each mode next. A byte of 7 gives "unknown connection mode 7".
    const auto mode = static_cast<ConnectionMode>(mode_byte);
    // Refused at once, without waiting for a greeting that a stranger may never send.
    if (mode != ConnectionMode::Pair && mode != ConnectionMode::Known &&
        mode != ConnectionMode::Visit) {
      return fail("unknown connection mode " + std::to_string(mode_byte));
    }
    QM_TRY_ASSIGN(const Bytes greeting, read_greeting(*reader));
    // From here the streams pass on, and whoever holds them closes them on failure.
    streams.release();
    if (mode == ConnectionMode::Known) {
      return receive_known(std::move(reader), std::move(writer), agent, greeting);
    }
    return receive_by_code(std::move(reader), std::move(writer), agent, mode, greeting);
  }();
  // The reader was moved into the channel, so the stream is reached through it. Without this, the
  // opening's deadline would later cut off the established connection.
  if (admitted) admitted->channel.reader.stream().set_deadline(std::nullopt);
  return admitted;
}

}  // namespace qm::secure
