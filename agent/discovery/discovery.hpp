#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mdns/browser.hpp"
#include "platform/mdns/responder.hpp"
#include "platform/net/interfaces.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"

// Computers that share themselves on the local network, found by multicast DNS.
namespace qm::discovery {

inline constexpr std::string_view kServiceType = "_quillmere._tcp.local.";

// One computer found on the local network. Anyone on the network can send an advertisement:
// nothing here is authenticated. The name and operating system are filtered for showing, and
// the address is only where to try; the connection's own channel tells who answered.
struct Nearby {
  std::string machine_id;  // TXT `id`; empty when the record has none
  std::string name;        // TXT `name`; empty when none
  std::string os;          // TXT `os`; empty when none
  SocketAddress addr;      // one IPv4 address with the service's port
  bool operator==(const Nearby&) const = default;
};

// The advertisement of this computer, answered while it lives; goodbyes when it goes.
class Advertisement {
 public:
  explicit Advertisement(std::unique_ptr<mdns::Responder> responder)
      : responder_(std::move(responder)) {}

 private:
  std::unique_ptr<mdns::Responder> responder_;
};

// The service's description: instance and TXT `id` the machine id, TXT `name` the computer
// name (cut on a character boundary to fit), TXT `os` "linux".
mdns::Service service(const std::string& machine_id, const std::string& name, std::uint16_t port);

// Errors: the multicast layer's.
Result<Advertisement> advertise(const std::string& machine_id, const std::string& name,
                                std::uint16_t port);

// The address a computer is listed with: ordinary before link-local before loopback, then the
// numerically lowest. Nothing without one.
std::optional<net::Ipv4> choose_address(const std::vector<net::Ipv4>& addresses);

// What a resolved advertisement is listed as: nothing without an address.
std::optional<Nearby> nearby_from(const mdns::Resolved& resolved);

// The live list of nearby computers.
class Browser {
 public:
  // `on_change` is called on the browser's thread after every change of the list.
  static Result<std::unique_ptr<Browser>> start(std::function<void()> on_change);

  // The computers in ascending byte order of their full names.
  std::vector<Nearby> list() const;

 private:
  struct List {
    std::mutex lock;
    std::map<std::string, Nearby> entries;
  };
  Browser() = default;
  std::shared_ptr<List> list_ = std::make_shared<List>();
  std::unique_ptr<mdns::Browser> browser_;  // last: it goes, and its thread ends, first
};

// This computer's name: the host name before its first ".", "This computer" when empty.
std::string computer_name();
std::string computer_name_from(std::string_view host_name);

// The machine id of the agent's sharing.json in `folder`, without starting an agent; nothing
// when it is missing or can't be read.
std::optional<std::string> own_machine_id(const std::filesystem::path& folder);

}  // namespace qm::discovery
