/*
 * Turns typed text into a socket address, first as a numeric literal and, failing that, as a host
 * name through the resolver. Failures of either kind end in one and the same message.
 */
#include "viewer/pages/pair_address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>
#include <string>

namespace qm::viewer {

namespace {

Error doesnt_look_right() {
  return Error("That address doesn't look right");
}

}  // namespace

Result<SocketAddress> parse_address(std::string_view typed) {
  std::string text(typed);
  // Only text without a colon gets the port: "studio" becomes "studio:47800".
  if (text.find(':') == std::string::npos) text += ":" + std::to_string(kViewerPort);
  if (auto literal = SocketAddress::parse(text)) return *literal;

  const std::size_t colon = text.rfind(':');
  const std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, problem] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must fill the whole text after the last colon: "80x" stops early at the x, and
  // "70000" overflows 16 bits.
  if (host.empty() || port_text.empty() || problem != std::errc() ||
      end != port_text.data() + port_text.size()) {
    return doesnt_look_right();
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found) != 0 || !found) {
    return doesnt_look_right();
  }
  // Frees the resolver's list on both returns below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  auto address = SocketAddress::from_sockaddr(found->ai_addr, found->ai_addrlen);
  if (!address) return doesnt_look_right();
  return *address;
}

}  // namespace qm::viewer
