// A second viewer in a process of its own, for end-to-end tests of a computer that shares
// itself: pairs with the agent at 127.0.0.1:PORT by CODE under NAME (printing "number NN" as
// soon as the check number is known), then connects with the new credential and waits for
// FRAMES screen updates (acknowledging each), printing "frames N WxH". Status 0 when they came
// within SECONDS, 1 otherwise (with the reason on standard error).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/connection/connection.hpp"
#include "client/connection/pair.hpp"

using namespace qm;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT CODE NAME FRAMES SECONDS\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string code = argv[2], name = argv[3];
  const int wanted = std::atoi(argv[4]);
  const auto limit = std::chrono::seconds(std::atoi(argv[5]));
  const SocketAddress at = SocketAddress::v4({127, 0, 0, 1}, port);

  auto paired = connection::pair(connection::PairTarget{connection::PairTarget::Address{at}}, code,
                                 name, [](const std::string& number) {
                                   std::printf("number %s\n", number.c_str());
                                   std::fflush(stdout);
                                 });
  if (!paired) {
    std::fprintf(stderr, "pairing: %s\n", paired.error().text().c_str());
    return 1;
  }
  std::printf("paired %s\n", paired->hello.machine_name.c_str());
  std::fflush(stdout);

  auto link = connection::Connection::start(at, std::nullopt, paired->credential, [] {});
  link.send(ViewerMessage::View{true, 640, std::nullopt, false, true});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int frames = 0;
  std::uint64_t width = 0, height = 0;
  while (frames < wanted && std::chrono::steady_clock::now() < deadline) {
    std::vector<connection::Update> updates;
    {
      std::scoped_lock lock(link.guarded().mutex);
      updates.swap(link.guarded().shared.updates);
    }
    for (const auto& update : updates) {
      ++frames;
      width = update.width;
      height = update.height;
      link.send(ViewerMessage::Ack{update.seq});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("frames %d %llux%llu\n", frames, static_cast<unsigned long long>(width),
              static_cast<unsigned long long>(height));
  std::fflush(stdout);
  if (frames < wanted) {
    std::fprintf(stderr, "only %d of %d frames came\n", frames, wanted);
    return 1;
  }
  return 0;
}
