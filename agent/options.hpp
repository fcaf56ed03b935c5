#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/clock.hpp"
#include "agent/outside.hpp"
#include "agent/viewer_session.hpp"
#include "platform/folders.hpp"
#include "platform/memory/kernel.hpp"
#include "protocol/result.hpp"

namespace qm::net {
class Listener;
}  // namespace qm::net

namespace qm::agent {

class Agent;

// What the viewer starts sharing with.
struct Options {
  std::filesystem::path folder;  // the settings folder; sharing.json lives in it
  std::string name;              // this computer's name
  std::string os = "linux";
  std::string ip = "0.0.0.0";  // both listeners are bound to it
  std::uint16_t port = 47800;  // the viewer port; 0 asks the system for any free port
  bool advertise = true;
  bool demo = false;
};

// The running browser server, stopped by `shutdown` before it is dropped.
class BrowserServer {
 public:
  virtual ~BrowserServer() = default;
  virtual void shutdown() = 0;
};

// Starts the browser server on a copy of the agent's browser listener.
using BrowserStarter = std::function<Result<std::unique_ptr<BrowserServer>>(
    std::shared_ptr<Agent> agent, net::Listener listener)>;

// The pieces the agent is built with that other parts of the program provide, and the
// timings that tests shorten. Anything left empty takes the stated default.
struct Services {
  // Default: the system's monotonic clock.
  std::shared_ptr<const Clock> clock;
  // Makes the session of each admitted viewer. Default: the bare session (bare_session.hpp).
  session::Factory sessions;
  // Default: none, so the browser flag is kept but no browser server runs.
  BrowserStarter browsers;
  // Puts one received file on the clipboard. Default: in demo mode the demo clipboard's
  // text; otherwise the error "no clipboard".
  std::function<Result<void>(const std::string& path)> write_file;
  // Runs once on a thread of its own after start. Default: the video encoder's warm-up.
  std::function<void()> warm_up;
  // One line of the agent's background reports. Default: standard error.
  std::function<void(std::string_view line)> report;
  // Where HOME and the user's folders are read. Default: the process's environment.
  folders::Environment environment;
  // What the memory watch reads and stops programs through. Default: /proc.
  std::shared_ptr<memory::Kernel> kernel;
  // Registers at the relay for outside access. Default: the relay client's host.
  OutsideStarter outside;
  // Answers a viewer's direct-path offer. Default: real direct paths with the public STUN
  // server.
  DirectAnswerer direct;

  std::chrono::milliseconds accept_poll{50};
  std::chrono::milliseconds knock_poll{50};
  Duration knock_limit = std::chrono::seconds(100);
  Duration opening_limit = std::chrono::seconds(10);
  std::chrono::seconds write_timeout{10};
  std::chrono::milliseconds memory_period{2000};
};

}  // namespace qm::agent
