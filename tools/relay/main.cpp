// quillmere-test-relay [--port N]: the test relay as a program, for trying two copies of
// the program by hand. Prints its address first and serves until interrupted.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/relay/test_relay.hpp"

int main(int argc, char** argv) {
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) {
        std::fprintf(stderr, "quillmere-test-relay: --port takes a number up to 65535\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: quillmere-test-relay [--port N]\n");
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the relay's thread starts

  qm::testing::TestRelay relay(static_cast<std::uint16_t>(port));
  std::printf("%s\n", relay.address().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  relay.stop();
  return 0;
}
