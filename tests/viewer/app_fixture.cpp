/*
 * Fakes that run the viewer with no network, window or desktop behind it. services() builds the
 * callbacks the app calls, and make() starts an app on them. Links and screens write to one shared
 * log, so a test can check the order of events across both, while wakes, clipboard texts and files
 * land in the fixture's own lists. Many callbacks hold a pointer to the fixture, so it has to stay
 * in place and outlive the app.
 */
#include "tests/viewer/app_fixture.hpp"

#include <fstream>
#include <iterator>

namespace qm::viewer::testing {

void FakeLink::send(ViewerMessage message) {
  if (const auto* ack = std::get_if<ViewerMessage::Ack>(&message.value)) {
    log_.events.push_back("ack " + std::to_string(ack->seq));
  } else if (const auto* view = std::get_if<ViewerMessage::View>(&message.value)) {
    log_.events.push_back("view " + std::to_string(view->max_width) +
                          (view->active ? " active" : " passive"));
  } else if (std::holds_alternative<ViewerMessage::Wake>(message.value)) {
    log_.events.push_back("wake");
  }
  // Moved last, because the pointers taken above look into the message. Kinds that leave no log
  // line are still kept here.
  sent.push_back(std::move(message));
}

Result<void> FakeLink::send_file(const std::filesystem::path& path) {
  // A missing path is refused before it is recorded, so `files` holds just the offers that
  // succeeded.
  if (!std::filesystem::exists(path)) return fail("no file " + path.filename().string());
  files.push_back(path);
  return {};
}

Result<window::Texture> FakeScreens::make(const std::string& name, int width, int height) {
  log_.events.push_back("make " + name + " " + std::to_string(width) + "x" +
                        std::to_string(height));
  window::Image black{width, height, {}};
  black.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
  // Every fourth byte from index 3 is alpha, which makes the black opaque: a 4x2 picture has 32
  // bytes, with alpha at 3, 7 and so on up to 31.
  for (std::size_t i = 3; i < black.rgba.size(); i += 4) black.rgba[i] = 255;
  const window::Texture texture{next_++, width, height};
  pictures[texture.id] = std::move(black);
  return texture;
}

Result<void> FakeScreens::write(const window::Texture& texture, int y, int rows, ByteView rgba) {
  log_.events.push_back("write " + std::to_string(y) + "+" + std::to_string(rows));
  window::Image& picture = pictures.at(texture.id);
  // Rows span the full width with no padding. At width 4 a row is 16 bytes, so y 1 with one row
  // copies bytes 0 to 15 of the input onto 16 to 31 of the picture.
  const std::size_t row = static_cast<std::size_t>(texture.width) * 4;
  std::copy(rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(row * rows),
            picture.rgba.begin() + static_cast<std::ptrdiff_t>(row * y));
  return {};
}

void FakeScreens::drop(const window::Texture& texture) {
  log_.events.push_back("drop " + std::to_string(texture.id));
  pictures.erase(texture.id);
}

AppServices AppFixture::services() {
  AppServices s;
  const std::string data = (scratch / "data").string();
  const std::string home = (scratch / "home").string();
  s.environment = [data, home](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data;
    if (name == "HOME") return home;
    return std::nullopt;
  };
  s.connect = [this](const SavedMachine&, window::Handle) {
    auto link = std::make_unique<FakeLink>(log);
    // Noted before ownership goes to the app. The list follows the order of connecting, and an
    // entry is usable only while the app keeps that link.
    links.push_back(link.get());
    return std::unique_ptr<Link>(std::move(link));
  };
  s.browser = [this](window::Handle) -> Result<std::unique_ptr<NearbyBrowser>> {
    struct Browser final : NearbyBrowser {
      explicit Browser(AppFixture& f) : fixture(f) {}
      // Reads the fixture's list on each call, so a test can change it after the start.
      std::vector<Nearby> list() override { return fixture.nearby; }
      AppFixture& fixture;
    };
    return std::unique_ptr<NearbyBrowser>(new Browser(*this));
  };
  s.wake = [this](const std::vector<std::string>& targets, const SocketAddress& addr) {
    wakes.emplace_back(targets, addr);
  };
  // Bare sessions: these tests share nothing of this computer's screen.
  s.sharing = [](bool) { return session::Sharing{}; };
  s.put_text = [this](const std::string& text) { put_texts.push_back(text); };
  s.read_text = [this] { return local_text; };
  s.put_file = [this](const std::string& path) { put_files.push_back(path); };
  s.screen_granted = [] { return true; };
  s.control_granted = [] { return false; };
  s.probe_motion = false;
  s.report = [](std::string_view) {};
  return s;
}

Result<std::unique_ptr<ViewerApp>> AppFixture::make(StartOptions options) {
  auto app = ViewerApp::create(std::move(options), window::Handle(), services());
  // Frames drawn here carry no input time, so the intro would cover them for good.
  if (app) (*app)->intro.reset();
  return app;
}

SavedMachine AppFixture::machine(std::string name) {
  SavedMachine m;
  m.name = std::move(name);
  m.os = "linux";
  m.addr = SocketAddress::v4({10, 0, 0, 7}, 47800);
  // Built from m.name since the parameter has been moved from; "a" gives "cred-a", so equal names
  // share a credential.
  m.credential.id = "cred-" + m.name;
  m.credential.key[0] = 1;
  return m;
}

std::string AppFixture::read_machines() const {
  std::ifstream in(folder() / MACHINES_FILE);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qm::viewer::testing
