#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/agent_state.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"

namespace qm {

namespace json {
class Reader;
class Writer;
}  // namespace json

// Carried in every Hello; a viewer accepts only exactly this version.
inline constexpr std::uint32_t PROTOCOL_VERSION = 4;

// The first message of every session.
struct Hello {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string machine_name;
  std::string os;

  bool operator==(const Hello&) const = default;
};

// How every strip of one frame is encoded.
enum class Encoding { Jpeg, H264 };

// One horizontal band of a frame's picture; `len` bytes of the payload belong to it.
struct Strip {
  std::uint32_t y = 0;
  std::uint32_t height = 0;
  std::uint32_t len = 0;

  bool operator==(const Strip&) const = default;
};

struct FrameHeader {
  std::uint64_t seq = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Encoding encoding = Encoding::Jpeg;
  std::vector<Strip> strips;  // in the order their bytes follow the JSON
  std::uint64_t inputs = 0;   // input events carried out when the picture was taken

  bool operator==(const FrameHeader&) const = default;
};

// Everything an agent says to a viewer: a JSON header, then raw bytes (strips of a frame,
// a sound packet, a piece of a file) that never pass through the JSON.
struct AgentMessage {
  struct Hello {
    qm::Hello hello;
    bool operator==(const Hello&) const = default;
  };
  struct State {
    AgentState state;
    bool operator==(const State&) const = default;
  };
  struct Clipboard {
    std::optional<std::string> text;
    std::uint32_t files = 0;  // copied files the viewer may fetch
    bool operator==(const Clipboard&) const = default;
  };
  struct Frame {
    FrameHeader header;
    bool operator==(const Frame&) const = default;
  };
  // The payload is one Opus packet.
  struct Sound {
    bool operator==(const Sound&) const = default;
  };
  // The payload is one chunk of the file, starting at `offset`.
  struct File {
    std::uint64_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool operator==(const File&) const = default;
  };
  struct NoFile {
    std::string why;
    bool operator==(const NoFile&) const = default;
  };
  struct FileGot {
    std::uint64_t id = 0;
    std::uint64_t upto = 0;
    std::optional<std::string> error;
    bool operator==(const FileGot&) const = default;
  };
  struct Direct {
    std::vector<SocketAddress> candidates;
    bool operator==(const Direct&) const = default;
  };
  struct Pulse {
    bool operator==(const Pulse&) const = default;
  };

  // The order is part of the format.
  using Value =
      std::variant<Hello, State, Clipboard, Frame, Sound, File, NoFile, FileGot, Direct, Pulse>;
  Value value;

  AgentMessage() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, AgentMessage>)AgentMessage(T&& v)
      : value(std::forward<T>(v)) {}

  struct Decoded;
  // Frames the message with its raw bytes: n (u32 big-endian), n bytes of JSON, payload.
  static Result<Bytes> encode(const AgentMessage& message, ByteView payload);
  // The payload of the result is a view into `bytes`: keep them alive while it is used.
  static Result<Decoded> decode(ByteView bytes);

  bool operator==(const AgentMessage&) const = default;
};

struct AgentMessage::Decoded {
  AgentMessage message;
  ByteView payload;
};

void write_json(json::Writer& writer, const Hello& hello);
void write_json(json::Writer& writer, const Strip& strip);
void write_json(json::Writer& writer, const FrameHeader& header);
void write_json(json::Writer& writer, const AgentMessage& message);
Result<void> read_json(json::Reader& reader, Hello& out);
Result<void> read_json(json::Reader& reader, Strip& out);
Result<void> read_json(json::Reader& reader, FrameHeader& out);
Result<void> read_json(json::Reader& reader, AgentMessage& out);

}  // namespace qm
