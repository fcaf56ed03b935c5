/*
 * Pairs with a computer in one blocking call. The target is turned into an address, either the one
 * given or the local end of a session the relay joined, and a TCP connection to it carries the
 * pairing exchange. One message is then read over the new channel and has to be the agent's Hello,
 * which goes back with the credential. The first step that fails ends the call with its error.
 */
#include "client/connection/pair.hpp"

#include <memory>

#include "client/connection/runner.hpp"
#include "client/relay/texts.hpp"
#include "protocol/pairing.hpp"
#include "protocol/secure/opening.hpp"

namespace qm::connection {

Result<PairResult> pair(const PairTarget& target, std::string_view code,
                        std::string_view viewer_name,
                        const std::function<void(const std::string&)>& on_number,
                        RelayJoiner* relay, const Timings& timings) {
  // Only the check matters here: the result is dropped, and the exchange below gets `code` as it
  // was typed.
  QM_TRY(pairing::normalize_code(code));

  SocketAddress address;
  std::optional<std::string> answer;
  if (const auto* room = std::get_if<PairTarget::Relay>(&target.value)) {
    if (!relay) return fail(std::string(relay::NO_RELAY_TEXT));
    QM_TRY_ASSIGN(Joined joined, relay->join(room->room));
    address = joined.local;
    answer = std::move(joined.answer);
  } else {
    address = std::get<PairTarget::Address>(target.value).address;
  }

  QM_TRY_ASSIGN(net::Socket stream, connect_lan(address, timings.lan_connect));
  auto socket = std::make_shared<net::Socket>(std::move(stream));
  auto halves = net::split(socket);
  // The owner decides while a read is waiting, so reads get 110 s by default against the agent's
  // 100 s. Writes keep the short limit.
  halves.reader->set_timeout(timings.pairing_read);
  halves.writer->set_timeout(timings.io);
  QM_TRY_ASSIGN(secure::Paired paired,
                secure::pair_over_socket(std::move(halves.reader), std::move(halves.writer), code,
                                         viewer_name, on_number));

  QM_TRY_ASSIGN(Bytes first, paired.channel.reader.receive());
  QM_TRY_ASSIGN(auto decoded, AgentMessage::decode(first));
  const auto* hello = std::get_if<AgentMessage::Hello>(&decoded.message.value);
  if (!hello) return fail(std::string(UNEXPECTED_TEXT));
  // This connection served the pairing alone; it doesn't turn into a session.
  socket->shutdown();
  return PairResult{hello->hello, std::move(paired.credential), std::move(answer)};
}

}  // namespace qm::connection
