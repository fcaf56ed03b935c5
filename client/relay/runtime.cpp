#include "client/relay/runtime.hpp"

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace qm::relay {
namespace {

thread_local bool worker_thread = false;

}  // namespace

Runtime::Runtime() : context_(2), work_(asio::make_work_guard(context_)) {
  // The TLS library's process-wide set-up; a second call is harmless.
  OPENSSL_init_ssl(0, nullptr);
  try {
    for (int i = 0; i < 2; ++i) {
      workers_.emplace_back([this] {
        worker_thread = true;
        context_.run();
      });
    }
  } catch (const std::system_error& error) {
    // Nothing network-facing can work without them; there is no sensible way on.
    std::fprintf(stderr, "starting network threads: %s\n", error.what());
    std::abort();
  }
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (std::thread& worker : workers_) worker.join();
}

bool Runtime::on_worker() const {
  return worker_thread;
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(strand(), std::move(task), asio::detached);
}

Runtime& runtime() {
  static Runtime shared;
  return shared;
}

}  // namespace qm::relay
