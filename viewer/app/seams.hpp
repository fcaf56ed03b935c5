#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/sessions.hpp"
#include "client/connection/connection.hpp"
#include "client/connection/pair.hpp"
#include "platform/folders.hpp"
#include "platform/permissions/requests.hpp"
#include "platform/window/handle.hpp"
#include "platform/window/textures.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"
#include "viewer/startup/saved.hpp"

namespace qm::viewer {

// One computer found on the local network.
struct Nearby {
  std::string id;  // its machine id; may be empty
  std::string name;
  std::string os;
  SocketAddress addr;
};

// The browser of nearby computers; dropping it stops browsing.
class NearbyBrowser {
 public:
  virtual ~NearbyBrowser() = default;
  virtual std::vector<Nearby> list() = 0;
};

// The window's handle on one saved computer's connection: the record behind its lock, and
// the queue of messages to the agent.
class Link {
 public:
  virtual ~Link() = default;
  virtual connection::Guarded& guarded() = 0;
  virtual void send(ViewerMessage message) = 0;
  // Offers a file to the agent; fails when it cannot be read.
  virtual Result<void> send_file(const std::filesystem::path& path) = 0;
};

// One pairing by code with a computer on the local network or at the relay: the target, the
// code, the name this computer gives, and where the check number goes.
using PairFunction = std::function<Result<connection::PairResult>(
    const connection::PairTarget&, std::string_view code, std::string_view viewer_name,
    const std::function<void(const std::string&)>& on_number)>;

// Where the computers' screen pictures live: the window's textures, or a fake in tests.
class Screens {
 public:
  virtual ~Screens() = default;
  // A new opaque black picture of that size under the name, replacing any older one.
  virtual Result<window::Texture> make(const std::string& name, int width, int height) = 0;
  // Rows y .. y + rows - 1 of the full width, as RGBA.
  virtual Result<void> write(const window::Texture& texture, int y, int rows, ByteView rgba) = 0;
  // The picture of a computer that is no longer saved.
  virtual void drop(const window::Texture& texture) = 0;
};

// The window's own textures as screen pictures.
class WindowScreens final : public Screens {
 public:
  explicit WindowScreens(window::Textures& textures) : textures_(textures) {}
  Result<window::Texture> make(const std::string& name, int width, int height) override;
  Result<void> write(const window::Texture& texture, int y, int rows, ByteView rgba) override;
  void drop(const window::Texture& texture) override { textures_.destroy(texture); }

 private:
  window::Textures& textures_;
  Bytes black_;
};

// The pieces the application state is built with that other parts of the program provide,
// or that tests replace. Anything left empty takes the stated default.
struct AppServices {
  // Where HOME and the XDG folders are read. Default: the process's environment.
  folders::Environment environment = folders::process_environment();
  // Starts browsing the local network. Default: multicast DNS.
  std::function<Result<std::unique_ptr<NearbyBrowser>>(window::Handle)> browser;
  // Sends Wake-on-LAN packets to the hardware addresses, near the saved address. Default:
  // the real packets.
  std::function<void(const std::vector<std::string>& targets, const SocketAddress& addr)> wake;
  // Starts one saved computer's connection. Default: a real connection, with the user's
  // Downloads folder for received files.
  std::function<std::unique_ptr<Link>(const SavedMachine&, window::Handle)> connect;
  // The services of this computer's sharing agent. Default: full sessions.
  std::function<session::Sharing(bool demo)> sharing;
  // The viewer port this computer shares on outside demo mode.
  std::uint16_t sharing_port = 47800;
  // This computer's clipboard: put a text, read the text, put a file. Defaults: the desktop's.
  std::function<void(const std::string& text)> put_text;
  std::function<std::optional<std::string>()> read_text;
  std::function<void(const std::string& path)> put_file;
  // The two permissions. Defaults: the platform's checks.
  std::function<bool()> screen_granted;
  std::function<bool()> control_granted;
  // Asking for them, where the desktop has a way. Default: this desktop's (none on X11).
  permissions::Requests permission_requests = permissions::desktop_requests();
  // Starts this program again once it has ended. Default: the running executable, without
  // arguments.
  std::function<Result<void>()> relaunch;
  // Whether a relay road to other networks (and so the account) is configured. Default: the
  // relay client's own answer (QUILLMERE_RELAY or the built-in address).
  std::function<bool()> relay_available;
  // Pairs with a computer for the pairing dialog. Default: a real pairing, with the relay
  // road for other networks.
  PairFunction pair;
  // Whether to probe the desktop for reduced motion. Default: yes.
  bool probe_motion = true;
  // One line of background reports. Default: standard error.
  std::function<void(std::string_view line)> report;
};

// The defaults filled in.
AppServices complete(AppServices services);

}  // namespace qm::viewer
