/*
 * Turns one frame's shortcuts and window events into messages for the remote computer. Shortcuts
 * go first, then the events in order; a `Step` collects the resulting input and brings the
 * modifiers in line before keys and buttons. Held buttons and the last clipboard text belong to
 * the caller and carry over between calls. When control or the keyboard is lost, held input is
 * released and nothing else is sent.
 */
#include "viewer/forward_input.hpp"

#include <algorithm>
#include <variant>

namespace qm::viewer {

namespace {

std::optional<MouseButton> wire_button(window::PointerButton button) {
  switch (button) {
    case window::PointerButton::Left:
      return MouseButton::Left;
    case window::PointerButton::Right:
      return MouseButton::Right;
    case window::PointerButton::Middle:
      return MouseButton::Middle;
    default:
      return std::nullopt;
  }
}

bool inside(const draw::Rect& r, float x, float y) {
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
}

double fraction(float value, float start, float length) {
  // Written as a negation so that a length that is not a number also gives 0. Otherwise 300 in a
  // span starting at 100 and 400 long gives 0.5, and 50 is clamped to 0.
  if (!(length > 0)) return 0;
  return std::clamp((static_cast<double>(value) - start) / length, 0.0, 1.0);
}

InputEvent::MouseMove mouse_at(const draw::Rect& target, float x, float y) {
  return {fraction(x, target.left, target.width()), fraction(y, target.top, target.height())};
}

// The window reports Ctrl+C, X and V twice: as the key and as the clipboard request. Only
// the request is forwarded, or the remote computer would paste twice.
bool clipboard_key(const std::vector<window::Event>& events, std::size_t i) {
  // Only the very next event is looked at, so the request must directly follow its key. A key that
  // comes last is forwarded as a key.
  if (!std::holds_alternative<window::KeyEvent>(events[i]) || i + 1 >= events.size()) return false;
  const auto& next = events[i + 1];
  return std::holds_alternative<window::CopyRequested>(next) ||
         std::holds_alternative<window::CutRequested>(next) ||
         std::holds_alternative<window::PasteRequested>(next);
}

// Gathers input events in order and turns them into messages on `flush`. It holds references to
// its caller's objects, so it must not outlive them.
class Step {
 public:
  Step(DeskInput& desk, const ForwardContext& context, Forwarded& out)
      : desk_(desk), context_(context), out_(out) {}

  void sync(const Modifiers& modifiers) {
    // Any events this adds join the same list, ahead of the key or button that the caller adds
    // next.
    sync_modifiers(desk_, modifiers, context_.remote_os, list_);
  }
  std::vector<InputEvent>& list() { return list_; }

  // Everything built so far goes ahead of what is sent next.
  void flush() {
    for (auto& event : list_) out_.messages.emplace_back(ViewerMessage::Input{std::move(event)});
    list_.clear();
  }

  void paste(const window::PasteRequested& paste, std::string& last_clipboard) {
    sync(kCommandOnly);
    // With nothing new to send, the remote clipboard is left alone and only the key is tapped, so
    // repeated pastes send the text once.
    if (paste.text.empty() || paste.text == last_clipboard) {
      tap_key("V", list_);
      return;
    }
    // Clipboard text goes directly into the messages, so waiting input is flushed first or the
    // text would overtake it. The key is tapped after the text, so that the paste finds it.
    flush();
    // Text over the limit is dropped along with its key tap. The remembered text stays unchanged,
    // and input from before the paste has already gone out.
    if (paste.text.size() > kMaxPasteBytes) {
      out_.hint = "That text is too long to paste across";
      return;
    }
    out_.messages.emplace_back(ViewerMessage::Clipboard{paste.text});
    last_clipboard = paste.text;
    tap_key("V", list_);
  }

  void pointer(const window::PointerMoved& moved) {
    // While a button is held, moves outside the target still count, so a drag can leave it; the
    // position is then clamped to the edge.
    if (inside(context_.target, moved.x, moved.y) || !desk_.held_buttons.empty()) {
      add_event(list_, mouse_at(context_.target, moved.x, moved.y));
    }
  }

  void button(const window::PointerPressed& press) {
    auto button = wire_button(press.button);
    if (!button) return;
    auto& held = desk_.held_buttons;
    const auto found = std::find(held.begin(), held.end(), *button);
    // A press must start inside the target, while a release counts wherever it happens if its
    // press was forwarded. Pressing outside and letting go inside sends nothing.
    if (press.pressed ? !inside(context_.target, press.x, press.y) : found == held.end()) return;
    // Removing the button before adding it again keeps it in the list once, even if two presses
    // arrive without a release.
    if (found != held.end()) held.erase(found);
    if (press.pressed) held.push_back(*button);
    sync(modifiers_of(press.modifiers));
    // The move goes ahead of the button so that the remote click lands at this point.
    add_event(list_, mouse_at(context_.target, press.x, press.y));
    add_event(list_, InputEvent::MouseButton{*button, press.pressed});
  }

 private:
  DeskInput& desk_;
  const ForwardContext& context_;
  Forwarded& out_;
  std::vector<InputEvent> list_;
};

}  // namespace

Forwarded forward_input(DeskInput& desk, const ForwardContext& context,
                        const std::vector<window::Event>& events, std::string& last_clipboard,
                        const ShortcutSource& take_shortcuts) {
  Forwarded out;
  // Returns before the shortcuts are taken, so they stay with their source.
  if (!context.control || !context.has_keyboard) {
    for (auto& event : release_held(desk)) {
      out.messages.emplace_back(ViewerMessage::Input{std::move(event)});
    }
    return out;
  }
  Step step(desk, context, out);
  for (const Shortcut& shortcut : take_shortcuts ? take_shortcuts() : std::vector<Shortcut>{}) {
    // The application switcher of other systems is Alt+Tab, or Ctrl+Alt+Tab where Alt+Tab is
    // taken; both are held for as long as Command is.
    if (shortcut.name == "Tab" && shortcut.modifiers.mac_cmd && context.remote_os != "macos") {
      // Set before the sync below, which is handed the desk and its flag.
      desk.control_option = true;
    }
    step.sync(shortcut.modifiers);
    tap_key(shortcut.name, step.list());
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    const window::Event& event = events[i];
    if (clipboard_key(events, i)) continue;
    if (std::holds_alternative<window::CopyRequested>(event) ||
        std::holds_alternative<window::CutRequested>(event)) {
      // Copy and cut go out under Command alone, whatever modifiers the previous event left.
      step.sync(kCommandOnly);
      translate_key(desk, event, step.list());
    } else if (const auto* paste = std::get_if<window::PasteRequested>(&event)) {
      step.paste(*paste, last_clipboard);
    } else if (const auto* key = std::get_if<window::KeyEvent>(&event)) {
      step.sync(modifiers_of(key->modifiers));
      translate_key(desk, event, step.list());
    } else if (const auto* moved = std::get_if<window::PointerMoved>(&event)) {
      step.pointer(*moved);
    } else if (const auto* press = std::get_if<window::PointerPressed>(&event)) {
      step.button(*press);
    } else if (std::holds_alternative<window::Wheel>(event)) {
      // The wheel is not preceded by a sync, so the modifiers stay as the last synced event set
      // them.
      translate_key(desk, event, step.list());
    }
  }
  // Ends on the modifiers given for this frame, so the Command set for a paste does not linger.
  // The flush must come last, or the collected input would be lost with the step.
  step.sync(context.modifiers);
  step.flush();
  return out;
}

}  // namespace qm::viewer
