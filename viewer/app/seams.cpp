/*
 * Connects the application state to the real platform: network browsing, connections, pairing,
 * textures, clipboard and permissions. Each default is a small closure that complete installs only
 * where the caller left the slot empty, so a test's replacement stays untouched. Calls go from the
 * state through these closures or the adapter classes to the underlying libraries, and the browser
 * and connection call back only to request a repaint.
 */
#include "viewer/app/seams.hpp"

#include <SDL.h>

#include <cstdio>

#include "agent/clipboard/clipboard.hpp"
#include "agent/discovery/discovery.hpp"
#include "client/relay/relay.hpp"
#include "client/wake/wake.hpp"
#include "platform/permissions/control.hpp"
#include "platform/permissions/permissions.hpp"
#include "platform/relaunch.hpp"
#include "viewer/startup/login_item.hpp"

namespace qm::viewer {
namespace {

// The computers the local network's advertisements name, as the window lists them.
class LocalNetwork final : public NearbyBrowser {
 public:
  explicit LocalNetwork(std::unique_ptr<discovery::Browser> browser)
      : browser_(std::move(browser)) {}
  std::vector<Nearby> list() override {
    std::vector<Nearby> out;
    for (discovery::Nearby& n : browser_->list()) {
      out.push_back(Nearby{std::move(n.machine_id), std::move(n.name), std::move(n.os), n.addr});
    }
    return out;
  }

 private:
  std::unique_ptr<discovery::Browser> browser_;
};

// Owns the connection and forwards each call to it, so the application state depends only on the
// Link interface.
class ConnectionLink final : public Link {
 public:
  explicit ConnectionLink(connection::Connection connection) : connection_(std::move(connection)) {}
  connection::Guarded& guarded() override { return connection_.guarded(); }
  void send(ViewerMessage message) override { connection_.send(std::move(message)); }
  Result<void> send_file(const std::filesystem::path& path) override {
    return connection_.send_file(path);
  }

 private:
  connection::Connection connection_;
};

}  // namespace

// The black pixels are kept between calls and rebuilt only when the byte count changes. A 200 by
// 100 picture can reuse those of a 100 by 200 one, since both need 80000 bytes and every pixel is
// the same. A size that is not positive leaves the buffer alone and goes on to the texture call.
Result<window::Texture> WindowScreens::make(const std::string& name, int width, int height) {
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  if (width > 0 && height > 0 && black_.size() != bytes) {
    black_.assign(bytes, 0);
    // Alpha is the fourth byte of each pixel, so bytes 3, 7, 11 and so on make the black opaque.
    for (std::size_t i = 3; i < bytes; i += 4) black_[i] = 255;
  }
  return textures_.create(width, height, window::PixelFormat::Rgba, window::Filter::Linear, black_,
                          name);
}

// The stride is the full texture width at four bytes a pixel, so the rows must be tightly packed:
// 1920 pixels make 7680 bytes a row.
Result<void> WindowScreens::write(const window::Texture& texture, int y, int rows, ByteView rgba) {
  return textures_.update_rows(texture, y, rows, window::PixelFormat::Rgba, rgba,
                               static_cast<std::size_t>(texture.width) * 4);
}

AppServices complete(AppServices s) {
  // Has to come before the connect default, which copies the environment into its closure.
  if (!s.environment) s.environment = folders::process_environment();
  if (!s.browser) {
    s.browser = [](window::Handle window) -> Result<std::unique_ptr<NearbyBrowser>> {
      // The handle is captured by value, as the callback outlives this call. The repaint gives the
      // window a frame in which to list what was found.
      QM_TRY_ASSIGN(auto found, discovery::Browser::start([window] { window.request_repaint(); }));
      return std::unique_ptr<NearbyBrowser>(std::make_unique<LocalNetwork>(std::move(found)));
    };
  }
  if (!s.wake) {
    s.wake = [](const std::vector<std::string>& targets, const SocketAddress& addr) {
      wake::wake(targets, addr);
    };
  }
  if (!s.connect) {
    s.connect = [env = s.environment](const SavedMachine& saved, window::Handle window) {
      // Pictures come decoded in the order the textures take (WindowScreens::write).
      connection::Services services = connection::Services::standard();
      // With this order pump_machine can upload the strips directly, without its reordering copy.
      services.order = connection::PixelOrder::Rgba;
      auto connection = connection::Connection::start(
          saved.addr, saved.relay_id, saved.credential, [window] { window.request_repaint(); },
          std::move(services));
      {
        // The connection has already started, so the downloads folder is set under its lock.
        std::scoped_lock lock(connection.guarded().mutex);
        connection.guarded().shared.downloads = folders::downloads(env);
      }
      return std::unique_ptr<Link>(std::make_unique<ConnectionLink>(std::move(connection)));
    };
  }
  if (!s.relay_available) s.relay_available = [] { return relay::available(); };
  if (!s.pair) {
    // The relay is taken once, when the defaults are filled in, and the closure holds it for all
    // later pairings, which receive only a bare pointer.
    s.pair = [relay = connection::Services::standard().relay](
                 const connection::PairTarget& target, std::string_view code, std::string_view name,
                 const std::function<void(const std::string&)>& on_number) {
      return connection::pair(target, code, name, on_number, relay.get());
    };
  }
  if (!s.sharing) s.sharing = [](bool demo) { return session::sharing_services(demo); };
  if (!s.put_text) s.put_text = [](const std::string& text) { SDL_SetClipboardText(text.c_str()); };
  if (!s.read_text) {
    s.read_text = []() -> std::optional<std::string> {
      if (!SDL_HasClipboardText()) return std::nullopt;
      char* text = SDL_GetClipboardText();
      if (!text) return std::nullopt;
      // SDL hands over an allocated string that must be released with SDL_free, so it is copied
      // first.
      std::string copy(text);
      SDL_free(text);
      return copy;
    };
  }
  if (!s.put_file) {
    s.put_file = [board =
                      std::shared_ptr<clipboard::Clipboard>()](const std::string& path) mutable {
      // The clipboard is opened at the first file and kept in the closure for later ones, hence
      // the mutable lambda.
      if (!board) board = clipboard::system_clipboard();
      (void)board->write_file(path);
    };
  }
  if (!s.screen_granted) s.screen_granted = [] { return permissions::screen(); };
  if (!s.control_granted) s.control_granted = [] { return permissions::control(); };
  if (!s.relaunch) {
    s.relaunch = []() -> Result<void> {
      QM_TRY_ASSIGN(std::filesystem::path self, running_executable());
      return relaunch_after_exit(self);
    };
  }
  if (!s.report) {
    s.report = [](std::string_view line) {
      // A string_view need not end in a zero byte, so the length is passed as the precision.
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  }
  return s;
}

}  // namespace qm::viewer
