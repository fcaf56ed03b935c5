#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capture/screens.hpp"
#include "agent/clipboard/clipboard.hpp"
#include "protocol/agent_state.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"
#include "protocol/viewer_message.hpp"

namespace qm::session {

// What a viewer's session uses of the sharing agent and of this computer. The agent
// implements it; tests put in a small double. Every method may be called from any of a
// session's threads at once.
class Host {
 public:
  virtual ~Host() = default;

  // Cleared when sharing is switched off.
  virtual bool running() = 0;
  virtual bool demo() = 0;
  // For the Hello.
  virtual std::string computer_name() = 0;
  virtual std::string os_name() = 0;

  // Whether the agent still knows this viewer (saved, or let in recently and not lapsed).
  virtual bool knows(std::string_view viewer) = 0;
  virtual bool may_control(std::string_view viewer) = 0;
  // Whether a newcomer's knock waits for the owner's answer.
  virtual bool knocking() = 0;

  virtual std::optional<std::string> machine_id() = 0;
  virtual std::optional<std::string> relay_id() = 0;
  virtual bool outside_allowed() = 0;
  virtual std::optional<Strain> strain() = 0;
  virtual void stop_program(std::uint64_t id) = 0;

  virtual clipboard::Clipboard& clipboard() = 0;
  // True when `paths` are files a viewer sent here and the agent put on the clipboard.
  virtual bool was_given(const std::vector<std::string>& paths) = 0;
  // A file from `viewer` finished arriving at `path`.
  virtual void file_arrived(std::string_view viewer, const std::string& path) = 0;
  virtual std::filesystem::path downloads_folder() = 0;

  // Keeps this computer awake, with its display on, while a viewer watches.
  class Awake {
   public:
    virtual ~Awake() = default;
  };
  // The guard lives as long as a frame loop runs; nothing when it cannot be had.
  virtual std::unique_ptr<Awake> keep_awake() = 0;

  virtual void record_latency(std::chrono::nanoseconds round_trip) = 0;
  virtual void record_demo_input(const InputEvent& event) = 0;

  // The direct path: answers a viewer's candidate addresses with the agent's own.
  virtual Result<std::vector<SocketAddress>> answer_direct(
      std::string_view viewer, const std::vector<SocketAddress>& candidates) = 0;
  // Wake-on-LAN: this computer's hardware addresses, and waking others (errors ignored).
  virtual std::vector<std::string> wake_addresses() = 0;
  virtual void wake(const std::vector<std::string>& targets) = 0;

  // This computer's side, kept here so that a session can be tried without the desktop's
  // permissions. The agent's implementation asks the system.
  virtual bool screen_allowed() = 0;
  virtual bool control_permitted() = 0;
  virtual Result<std::vector<capture::Screen>> displays() = 0;
};

}  // namespace qm::session
