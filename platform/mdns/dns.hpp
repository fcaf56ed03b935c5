#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/bytes.hpp"

// DNS messages as multicast DNS carries them (RFC 1035, RFC 6762): the reader is written for
// packets from anyone on the network, so every length and pointer is checked and anything
// malformed is refused whole.
namespace qm::mdns {

// A name as its labels, without the root's empty label. Compared without regard to ASCII case.
using Name = std::vector<std::string>;

inline constexpr std::size_t kLabelLimit = 63;
inline constexpr std::size_t kNameLimit = 255;  // in its wire form
inline constexpr int kJumpLimit = 16;

enum : std::uint16_t { kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33, kTypeAny = 255 };
inline constexpr std::uint16_t kClassIn = 1;

// "a.b.c." or "a.b.c" to labels; nothing for an empty label or one too long.
std::optional<Name> name_from(std::string_view dotted);
// "a.b.c." (labels holding dots or odd bytes are shown as they are).
std::string name_text(const Name& name);
bool same_name(const Name& a, const Name& b);

struct Ptr {
  Name target;
  bool operator==(const Ptr&) const = default;
};
struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  bool operator==(const Srv&) const = default;
};
struct Txt {
  std::vector<std::string> strings;  // each at most 255 bytes
  bool operator==(const Txt&) const = default;
};
struct A {
  std::array<std::uint8_t, 4> address{};
  bool operator==(const A&) const = default;
};
struct Other {
  Bytes data;
  bool operator==(const Other&) const = default;
};
using Data = std::variant<Ptr, Srv, Txt, A, Other>;

struct Record {
  Name name;
  std::uint16_t type = 0;
  bool cache_flush = false;  // the top bit of the class in multicast DNS
  std::uint32_t ttl = 0;
  Data data;
  bool operator==(const Record&) const = default;
};

struct Question {
  Name name;
  std::uint16_t type = 0;
  bool unicast = false;  // the top bit of the class: the asker would take a unicast answer
  bool operator==(const Question&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;
  bool operator==(const Message&) const = default;
};

// Nothing for any packet that is not a well-formed message: truncated, a pointer that does
// not point backwards, too many jumps, a label or name too long, a record overrunning its
// data, counts beyond what the packet can hold. Records of classes other than IN are skipped.
std::optional<Message> parse(ByteView packet);

// The message in wire form, names written without compression.
Bytes encode(const Message& message);

// "key=value" TXT strings as pairs; a string without "=" is a key with an empty value.
std::optional<std::string> txt_value(const Txt& txt, std::string_view key);

}  // namespace qm::mdns
