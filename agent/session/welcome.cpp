/*
 * Splits one connection between two threads: one feeds the viewer's messages to the session while
 * the calling thread streams, and whichever finishes first makes the other stop.
 */
#include "agent/session/welcome.hpp"

#include <thread>

#include "agent/session/session.hpp"

namespace qm::session {

Result<void> welcome_viewer(std::shared_ptr<Host> host, secure::Admitted admitted) {
  auto session = Session::create(std::move(host), std::move(admitted.credential_id));
  secure::SecureReader& reader = admitted.channel.reader;
  secure::SecureWriter& writer = admitted.channel.writer;
  Result<void> rejected;
  std::thread serve([&reader, &rejected, session] {
    for (;;) {
      auto message = reader.receive();
      if (!message) break;
      if (auto handled = session->handle(*message); !handled) {
        rejected = std::move(handled);
        break;
      }
    }
    session->stop();
  });
  Result<void> ended = session->stream([&writer](ByteView framed) { return writer.send(framed); });
  // Wakes the reader, which then clears the running flag, if it has not already.
  reader.stream().close();
  writer.stream().close();
  // The thread uses `reader` and `rejected` by reference, so it must end before `rejected` is read
  // or this function returns.
  serve.join();
  if (!ended) return ended;
  return rejected;
}

}  // namespace qm::session
