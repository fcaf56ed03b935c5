/*
 * Converts IPv4 and IPv6 socket addresses between text, the system's sockaddr structures and
 * SocketAddress. parse chooses the family by a leading bracket and relies on strict helpers that
 * refuse anything left over, while to_string and address_text write the canonical form. Octets are
 * held in network order throughout, so they are copied to and from sockaddr unchanged; the port is
 * held in host order and swapped at that border. An IPv4 address uses the first four bytes of the
 * shared octet array.
 */
#include "protocol/socket_address.hpp"

#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <vector>

namespace qm {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for anything but a hex digit, which parse_groups tests for before shifting.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal digits only, value at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  // Checked against `max` after each digit, so the 64-bit value cannot overflow however long the
  // text is. With a max of 65535, "65536" goes from 6553 to 65536 and is refused. Leading zeros
  // pass here, so port "0080" reads as 80.
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Dotted decimal, four parts. A leading zero is refused: some readers take it as octal.
bool parse_v4(std::string_view text, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.');
    // The first three parts must be followed by a dot and the fourth must not: "1.2.3" fails at i
    // = 2 and "1.2.3.4.5" at i = 3.
    if ((i < 3) != (dot != std::string_view::npos)) return false;
    std::string_view part = text.substr(0, dot);
    // A lone "0" is fine, "01" is not.
    if (part.size() > 1 && part[0] == '0') return false;
    auto value = parse_decimal(part, 255);
    if (!value) return false;
    out[i] = static_cast<std::uint8_t>(*value);
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return true;
}

// Colon-separated groups of one to four hex digits; the last one may be dotted decimal
// (two groups) when `allow_v4`. An empty text holds no groups.
bool parse_groups(std::string_view text, bool allow_v4, std::vector<std::uint16_t>& groups) {
  if (text.empty()) return true;
  while (true) {
    std::size_t colon = text.find(':');
    std::string_view piece = text.substr(0, colon);
    bool last = colon == std::string_view::npos;
    if (last && allow_v4 && piece.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      if (!parse_v4(piece, v4)) return false;
      groups.push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
      return true;
    }
    // An empty piece comes from a leading, trailing or doubled colon. Only a wholly empty text,
    // handled before the loop, may hold no groups. Four digits are the most that fit in 16 bits.
    if (piece.empty() || piece.size() > 4) return false;
    std::uint16_t value = 0;
    for (char c : piece) {
      int digit = hex_value(c);
      if (digit < 0) return false;
      value = static_cast<std::uint16_t>(value << 4 | digit);
    }
    groups.push_back(value);
    if (last) return true;
    text = text.substr(colon + 1);
  }
}

// Groups before the double colon fill the address from the front and those after it from the back;
// whatever lies between stays zero. For "1::2", head holds 1 and goes to group 0, tail holds 2 and
// goes to group 8 - 1 = 7. `out` is written only on success.
bool parse_v6(std::string_view text, std::array<std::uint8_t, 16>& out) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    // Without a double colon nothing can be filled in, so all eight groups must be present; a
    // dotted ending counts as two.
    if (!parse_groups(text, true, head) || head.size() != 8) return false;
  } else {
    std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return false;
    // Dotted decimal is allowed only at the very end of an address, so never in the part before
    // the gap.
    if (!parse_groups(text.substr(0, gap), false, head)) return false;
    if (!parse_groups(after, true, tail)) return false;
    // The double colon stands for at least one zero group.
    if (head.size() + tail.size() > 7) return false;
  }
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < head.size(); ++i) groups[i] = head[i];
  for (std::size_t i = 0; i < tail.size(); ++i) groups[8 - tail.size() + i] = tail[i];
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return true;
}

// Port 0 is accepted; an empty text, a sign or a space is not.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

void append_v4(std::string& out, const std::uint8_t* octets) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(octets[i]);
  }
}

void append_hex_group(std::string& out, std::uint16_t group) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  // Goes through the four hex digits from the highest, skipping zeros until one has been written.
  // The last digit is written regardless, so 00a0 gives "a0" and 0000 gives "0".
  for (int shift = 12; shift >= 0; shift -= 4) {
    int digit = (group >> shift) & 0xf;
    if (digit != 0 || started || shift == 0) {
      out += kDigits[digit];
      started = true;
    }
  }
}

// RFC 5952: lower-case hex without leading zeros; the longest run of two or more zero
// groups (the first of equal runs) becomes "::"; an IPv4-mapped address ends in dotted
// decimal.
void append_v6(std::string& out, const std::array<std::uint8_t, 16>& octets) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(octets.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    out += "::ffff:";
    append_v4(out, octets.data() + 12);
    return;
  }
  std::array<std::uint16_t, 8> groups;
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>(octets[2 * i] << 8 | octets[2 * i + 1]);
  }
  int best_start = -1;
  int best_length = 1;  // a single zero group is never shortened
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    // Strictly longer, so an earlier run wins a tie. For 2001:db8:0:0:1:0:0:1 the run at group 2
    // is kept over the one at group 5, giving 2001:db8::1:0:0:1.
    if (i - start > best_length) {
      best_start = start;
      best_length = i - start;
    }
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Stops one short of the run's end because the loop's own increment takes the last step.
      i += best_length - 1;
      continue;
    }
    // The group right after the run needs no colon, as "::" already ends in one. With no run,
    // best_start + best_length is -1 + 1 = 0, which no i above 0 equals, so the other separators
    // are unaffected.
    if (i > 0 && i != best_start + best_length) out += ':';
    append_hex_group(out, groups[i]);
  }
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddress address;
  address.family_ = Family::V4;
  std::memcpy(address.octets_.data(), octets.data(), 4);
  address.port_ = port;
  return address;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> octets, std::uint16_t port,
                                std::uint32_t scope_id) {
  SocketAddress address;
  address.family_ = Family::V6;
  address.octets_ = octets;
  address.port_ = port;
  address.scope_id_ = scope_id;
  return address;
}

Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto refuse = [&] { return fail("invalid socket address syntax"); };
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return refuse();
    std::string_view inside = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return refuse();
    auto port = parse_port(rest.substr(1));
    if (!port) return refuse();
    std::uint32_t scope = 0;
    std::size_t percent = inside.find('%');
    if (percent != std::string_view::npos) {
      // The scope must be a number; an interface name, or nothing after the percent sign, is
      // refused. It is cut off before parse_v6, which knows no percent sign.
      auto value = parse_decimal(inside.substr(percent + 1), 0xffffffffu);
      if (!value) return refuse();
      scope = *value;
      inside = inside.substr(0, percent);
    }
    std::array<std::uint8_t, 16> octets;
    if (!parse_v6(inside, octets)) return refuse();
    return v6(octets, *port, scope);
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return refuse();
  std::array<std::uint8_t, 4> octets;
  if (!parse_v4(text.substr(0, colon), octets.data())) return refuse();
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return refuse();
  return v4(octets, *port);
}

Result<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address, socklen_t length) {
  // The length is checked in two steps: enough to read the family, then enough for that family's
  // whole structure, so nothing past the caller's buffer is read.
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) {
    return fail("socket address too short");
  }
  if (address->sa_family == AF_INET) {
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in))) {
      return fail("socket address too short");
    }
    sockaddr_in in;
    // Copied into a local structure instead of cast, which avoids relying on the alignment of the
    // caller's pointer.
    std::memcpy(&in, address, sizeof in);
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &in.sin_addr, 4);
    return v4(octets, ntohs(in.sin_port));
  }
  if (address->sa_family == AF_INET6) {
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      return fail("socket address too short");
    }
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> octets;
    std::memcpy(octets.data(), &in6.sin6_addr, 16);
    return v6(octets, ntohs(in6.sin6_port), in6.sin6_scope_id);
  }
  return fail("address family " + std::to_string(address->sa_family) + " is not IPv4 or IPv6");
}

Result<SocketAddress> SocketAddress::from_sockaddr(const sockaddr_storage& address) {
  // Passes the full storage size, which satisfies both length checks, so only the family can cause
  // a refusal.
  return from_sockaddr(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

sockaddr_storage SocketAddress::to_sockaddr(socklen_t* length) const {
  sockaddr_storage storage;
  // Zeroed first, so padding and the bytes beyond the smaller structure have a known value.
  std::memset(&storage, 0, sizeof storage);
  if (is_v4()) {
    sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, octets_.data(), 4);
    std::memcpy(&storage, &in, sizeof in);
  } else {
    sockaddr_in6 in6;
    std::memset(&in6, 0, sizeof in6);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port_);
    std::memcpy(&in6.sin6_addr, octets_.data(), 16);
    in6.sin6_scope_id = scope_id_;
    std::memcpy(&storage, &in6, sizeof in6);
  }
  // The length given is that of the family's own structure, not of sockaddr_storage; a null
  // pointer skips it.
  if (length != nullptr) *length = sockaddr_length();
  return storage;
}

socklen_t SocketAddress::sockaddr_length() const {
  return static_cast<socklen_t>(is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
}

// Leaves out the port, the brackets and the scope, so two link-local addresses that differ only in
// scope give the same text.
std::string SocketAddress::address_text() const {
  std::string out;
  if (is_v4()) {
    append_v4(out, octets_.data());
  } else {
    append_v6(out, octets_);
  }
  return out;
}

std::string SocketAddress::to_string() const {
  std::string out;
  if (is_v4()) {
    append_v4(out, octets_.data());
  } else {
    out += '[';
    append_v6(out, octets_);
    // A zero scope is omitted, and parse reads a missing scope as zero, so the text parses back to
    // the same address.
    if (scope_id_ != 0) {
      out += '%';
      out += std::to_string(scope_id_);
    }
    out += ']';
  }
  out += ':';
  out += std::to_string(port_);
  return out;
}

}  // namespace qm
