#pragma once

// One frame of mouse and keyboard for the focused computer: the window's events and the
// captured system shortcuts become the messages for its connection.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/input.hpp"
#include "protocol/viewer_message.hpp"
#include "viewer/draw/geometry.hpp"
#include "viewer/keys.hpp"

namespace qm::viewer {

// The longest text a paste carries across.
inline constexpr std::size_t kMaxPasteBytes = 524'288;

struct ForwardContext {
  // The focused computer is connected and its owner lets this viewer control it.
  bool control = false;
  // The window has the keyboard.
  bool has_keyboard = false;
  std::string_view remote_os;  // the agent's "os"; empty before it said hello
  draw::Rect target;           // the focused computer's picture in this frame
  Modifiers modifiers;         // the window's modifier state now
};

struct Forwarded {
  // For the focused computer's connection, in order.
  std::vector<ViewerMessage> messages;
  std::optional<std::string> hint;  // to show the user, from now
};

// Where the captured shortcuts come from; called only when the frame forwards input.
using ShortcutSource = std::function<std::vector<Shortcut>()>;

// Without control or without the keyboard, only releases of what is still held. Otherwise
// the captured shortcuts, then the events in order, each key with its own modifiers, and
// finally the modifiers of `context`. A pasted text goes ahead of its paste key and becomes
// `last_clipboard`.
Forwarded forward_input(DeskInput& desk, const ForwardContext& context,
                        const std::vector<window::Event>& events, std::string& last_clipboard,
                        const ShortcutSource& take_shortcuts);

}  // namespace qm::viewer
