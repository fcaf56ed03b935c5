#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/credential.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"

namespace qm {

namespace json {
class Reader;
class Writer;
}  // namespace json

enum class MouseButton { Left, Right, Middle };

// One mouse, scroll, key or text event for the shared computer.
struct InputEvent {
  // Fractions of the shown display's width and height: 0 left/top, 1 right/bottom.
  // No member initializers in a first alternative: the variant's default constructor is
  // decided inside the enclosing class, before they exist. Value-initialization zeroes them.
  struct MouseMove {
    double x;
    double y;
    bool operator==(const MouseMove&) const = default;
  };
  struct MouseButton {
    qm::MouseButton button = qm::MouseButton::Left;
    bool pressed = false;
    bool operator==(const MouseButton&) const = default;
  };
  // Lines, signed, positive toward the right and the bottom.
  struct MouseScroll {
    double dx = 0;
    double dy = 0;
    bool operator==(const MouseScroll&) const = default;
  };
  struct Key {
    std::string code;  // "Shift", "Enter", "Up", "A", ...
    bool pressed = false;
    bool operator==(const Key&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };

  using Value = std::variant<MouseMove, MouseButton, MouseScroll, Key, Text>;
  Value value;

  InputEvent() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, InputEvent>)InputEvent(T&& v)
      : value(std::forward<T>(v)) {}

  bool operator==(const InputEvent&) const = default;
};

// Everything a viewer says to an agent: its JSON text alone, no framing, no payload.
struct ViewerMessage {
  // No member initializer, as in InputEvent::MouseMove.
  struct Ack {
    std::uint64_t seq;
    bool operator==(const Ack&) const = default;
  };
  struct View {
    bool active = false;
    std::uint32_t max_width = 0;
    std::optional<std::uint32_t> display;  // absent: the primary display
    bool video = false;
    bool scaled = false;
    bool operator==(const View&) const = default;
  };
  struct Wake {
    std::vector<std::string> targets;  // hardware addresses
    bool operator==(const Wake&) const = default;
  };
  struct Direct {
    std::vector<SocketAddress> candidates;
    bool operator==(const Direct&) const = default;
  };
  struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
  };
  struct Input {
    InputEvent event;
    bool operator==(const Input&) const = default;
  };
  struct Listen {
    bool on = false;
    bool operator==(const Listen&) const = default;
  };
  struct File {
    std::uint64_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::string data;  // the piece's bytes in standard Base64, padded
    bool operator==(const File&) const = default;
  };
  struct FetchCopied {
    bool operator==(const FetchCopied&) const = default;
  };
  struct FileGot {
    std::uint64_t id = 0;
    std::uint64_t upto = 0;
    std::optional<std::string> error;
    bool operator==(const FileGot&) const = default;
  };
  struct Pulse {
    bool operator==(const Pulse&) const = default;
  };
  struct StopProgram {
    std::uint64_t id = 0;  // a Strain.id
    bool operator==(const StopProgram&) const = default;
  };

  // The order is part of the format.
  using Value = std::variant<Ack, View, Wake, Direct, Clipboard, Input, Listen, File, FetchCopied,
                             FileGot, Pulse, StopProgram>;
  Value value;

  ViewerMessage() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ViewerMessage>)ViewerMessage(T&& v)
      : value(std::forward<T>(v)) {}

  // Appends the message's compact JSON text to `out`.
  static void serialize(const ViewerMessage& message, std::string& out);
  // Reads one message from the whole of the given text (white space may follow it).
  static Result<ViewerMessage> deserialize(std::string_view text);
  static Result<ViewerMessage> deserialize(ByteView bytes);

  bool operator==(const ViewerMessage&) const = default;
};

// A browser's first message on its socket: {"code":"…"} or {"credential":{…}}.
struct Greeting {
  struct Code {
    std::string code;
    bool operator==(const Code&) const = default;
  };
  struct Credential {
    qm::Credential credential;
    bool operator==(const Credential&) const = default;
  };

  using Value = std::variant<Code, Credential>;
  Value value;

  Greeting() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Greeting>)Greeting(T&& v)
      : value(std::forward<T>(v)) {}

  // Appends the greeting's compact JSON text (a browser's script writes it; tests use this).
  static void serialize(const Greeting& greeting, std::string& out);
  static Result<Greeting> deserialize(std::string_view text);

  bool operator==(const Greeting&) const = default;
};

void write_json(json::Writer& writer, const InputEvent& event);
void write_json(json::Writer& writer, const ViewerMessage& message);
Result<void> read_json(json::Reader& reader, InputEvent& out);
Result<void> read_json(json::Reader& reader, ViewerMessage& out);

}  // namespace qm
