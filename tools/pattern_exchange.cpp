/*
 * Sends a reproducible byte pattern over a connected socket while receiving the other side's, and
 * reports what arrived or failed. A writer thread sends while the calling thread receives; the two
 * share the descriptor and an error string. Small helpers turn address lists into text and back,
 * and look up the peers of a local TCP port.
 */
#include "tools/pattern_exchange.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace qm::testing {

// Keeps the low 8 bits of each output. The standard fixes mt19937's sequence, so either side can
// rebuild the other's bytes from the seed alone.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

Exchanged exchange(int fd, ByteView send, std::size_t piece, std::chrono::milliseconds pause) {
  Exchanged out;
  std::string write_error;
  // Writing has its own thread because two sides that both wrote first could fill the socket
  // buffers and wait on each other forever.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < send.size()) {
      // No pause before the first write: 10 bytes in pieces of 4 go out as 4, 4 and 2 with two
      // pauses, if each write is taken whole.
      if (done > 0 && piece > 0) std::this_thread::sleep_for(pause);
      const std::size_t left = send.size() - done;
      const ssize_t n =
          ::send(fd, send.data() + done, piece > 0 ? std::min(piece, left) : left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = std::string("writing: ") + std::strerror(errno);
        return;
      }
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = std::string("reading: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    out.received.insert(out.received.end(), buffer, buffer + n);
  }
  writer.join();
  // The writer's error may be read only after the join; a read error takes precedence over it.
  if (out.error.empty()) out.error = write_error;
  return out;
}

std::string address_words(const std::vector<SocketAddress>& addresses) {
  std::string line;
  for (const SocketAddress& address : addresses) {
    if (!line.empty()) line += ' ';
    line += address.to_string();
  }
  return line;
}

std::vector<SocketAddress> parse_address_words(const std::string& words) {
  std::istringstream in(words);
  std::vector<SocketAddress> addresses;
  std::string word;
  while (in >> word) {
    if (auto address = SocketAddress::parse(word)) addresses.push_back(*address);
  }
  return addresses;
}

std::vector<std::string> tcp_peers(std::uint16_t local_port) {
  // /proc/net/tcp: "sl local rem st ...", addresses as hex of the address in memory order
  // and the port in host order.
  std::ifstream table("/proc/net/tcp");
  std::vector<std::string> peers;
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state;
    row >> slot >> local >> remote >> state;
    if (state != "01" || local.size() != 13 || remote.size() != 13) continue;
    // In "0100007F:1F90" the port starts at offset 9, after 8 address digits and a colon: 0x1F90
    // is 8080.
    if (std::stoul(local.substr(9), nullptr, 16) != local_port) continue;
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(std::stoul(remote.substr(0, 8), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    peers.emplace_back(text);
  }
  return peers;
}

}  // namespace qm::testing
