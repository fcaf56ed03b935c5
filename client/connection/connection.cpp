/*
 * Puts a live connection's state behind one mutex and runs it with two detached threads. The
 * window's calls take the lock and work on the shared record, from which the runner and the
 * watchdog work too. Nothing joins the threads: closing sets a flag and shuts the current session,
 * and the record lives as long as someone owns a share of it.
 */
#include "client/connection/connection.hpp"

#include <thread>

#include "client/connection/runner.hpp"

namespace qm::connection {

Connection Connection::start(const SocketAddress& addr, std::optional<std::string> relay_id,
                             Credential credential, Repaint repaint, Services services,
                             Timings timings) {
  auto guarded = std::make_shared<Guarded>(std::move(services), timings);
  guarded->shared.addr = addr;
  guarded->shared.relay_id = std::move(relay_id);
  // The watchdog starts with a weak reference, so handing it the record doesn't keep that alive;
  // the runner owns a share.
  std::thread(watch_connection, std::weak_ptr<Guarded>(guarded), repaint).detach();
  std::thread(run_connection_loop, std::move(credential), guarded, std::move(repaint)).detach();
  return Connection(std::move(guarded));
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    guarded_ = std::move(other.guarded_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  // Empty after a move, when there is nothing to close.
  if (!guarded_) return;
  std::scoped_lock lock(guarded_->mutex);
  Shared& shared = guarded_->shared;
  shared.closed = true;
  if (shared.socket) {
    shared.shut_session();
    shared.socket.reset();
  }
}

void Connection::send(ViewerMessage message) {
  std::scoped_lock lock(guarded_->mutex);
  guarded_->shared.send(std::move(message));
}

void Connection::listen(bool on) {
  std::scoped_lock lock(guarded_->mutex);
  guarded_->shared.listen(on);
}

bool Connection::is_listening() const {
  std::scoped_lock lock(guarded_->mutex);
  return guarded_->shared.listening;
}

void Connection::fetch_copied() {
  std::scoped_lock lock(guarded_->mutex);
  guarded_->shared.fetch_copied();
}

Result<void> Connection::send_file(const std::filesystem::path& path) {
  // Opened before the lock is taken, so that a slow file system doesn't hold up the other users of
  // the mutex.
  QM_TRY_ASSIGN(auto file, files::Outgoing::open(path));
  std::scoped_lock lock(guarded_->mutex);
  Shared& shared = guarded_->shared;
  prune_transfers(shared.transfers);
  shared.transfers.push_back(
      Transfer{file.name(), std::nullopt, std::nullopt, file.id(), file.size(), 0, true});
  shared.outgoing.push_back(std::move(file));
  pump_files(shared);
  return {};
}

}  // namespace qm::connection
