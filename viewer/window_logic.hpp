#pragma once

// The window's own behaviour each frame, apart from the application's state: its desk
// shortcuts, closing while this computer is shared, coming forward for a knock, and the
// notice of an arrived file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/handle.hpp"
#include "platform/window/input.hpp"

namespace qm::viewer {

// What a Ctrl+Alt shortcut of the window asks for.
struct DeskAction {
  enum class Kind { BackToDesk, Focus, NextDisplay, FullScreen, SideBySide };
  Kind kind = Kind::BackToDesk;
  std::size_t computer = 0;  // Focus: the computer's index
  friend bool operator==(const DeskAction&, const DeskAction&) = default;
};
// The action of this frame's first Ctrl+Alt key: 0 back to the desk, 1 to 9 the computer of
// that number when it exists, D the next display, F full screen, S side by side. Nothing
// (and so the key goes on to the focused computer) for other keys and absent computers.
std::optional<DeskAction> desk_action(const std::vector<window::Event>& events,
                                      std::size_t computers);

// Closing the window while this computer is shared only minimises it, so that sharing goes
// on; only quitting lets it close. True when the close was turned into a minimise.
bool keep_open_while_sharing(const window::Input& input, bool sharing, bool quitting,
                             const window::Handle& window);

// The knock the window last came forward for.
struct KnockSeen {
  std::uint64_t id = 0;
  std::chrono::steady_clock::time_point at;
};
// Brings the window forward, focused and asking for the user's attention, once for each new
// knock; forgets the knock once none waits. True for a knock seen for the first time.
bool come_forward_for_knock(std::optional<KnockSeen>& seen, std::optional<std::uint64_t> knock,
                            std::chrono::steady_clock::time_point now,
                            const window::Handle& window);

// "{sender} sent {file}. It's in Downloads, and ready to paste." with the file's last path
// component (bytes that are not UTF-8 replaced); the sender's name comes shortened.
std::string arrived_notice(std::string_view sender, const std::filesystem::path& file);

}  // namespace qm::viewer
