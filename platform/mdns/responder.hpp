#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mdns/dns.hpp"
#include "platform/mdns/socket.hpp"
#include "protocol/result.hpp"

namespace qm::mdns {

// One service as it is advertised.
struct Service {
  std::string instance;  // one label
  std::string type;      // "_x._tcp.local."
  std::string host;      // "name.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in order
  std::uint32_t ttl = 120;
};

// Answers for one service on every multicast interface: each interface's queries with that
// interface's own addresses, two announcements at the start and whenever an interface's
// addresses change, goodbyes when it ends. Names are not probed for conflicts first: the
// instance names it is given are random identifiers.
class Responder {
 public:
  // Errors: a name that isn't one, the socket's.
  static Result<std::unique_ptr<Responder>> start(Service service);
  // Says goodbye and ends the thread.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // The records answering `question` for an interface with `addresses`, as (answers,
  // additional); both empty when the question isn't ours.
  std::pair<std::vector<Record>, std::vector<Record>> answer(
      const Question& question, const std::vector<net::Ipv4>& addresses) const;
  // Every record of the service for an interface, with the given time to live.
  std::vector<Record> records(const std::vector<net::Ipv4>& addresses, std::uint32_t ttl) const;

 private:
  struct Names {
    Name type, full, host, services;
  };
  Responder(Service service, Names names, Socket socket);
  void run();
  void reply(const Datagram& datagram, const Message& query,
             const std::vector<net::Ipv4>& addresses);

  Service service_;
  Names names_;
  Socket socket_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qm::mdns
