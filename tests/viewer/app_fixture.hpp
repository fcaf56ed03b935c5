#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/image.hpp"
#include "tools/scratch_folder.hpp"
#include "viewer/app/app.hpp"

namespace qm::viewer::testing {

// What the fakes saw, in order: "make screen 0 4x2", "write 0+2", "ack 7", "view 960 passive".
struct Log {
  std::vector<std::string> events;
};

class FakeLink final : public Link {
 public:
  explicit FakeLink(Log& log)
      : guarded_(connection::Services{}, connection::Timings{}), log_(log) {}
  connection::Guarded& guarded() override { return guarded_; }
  void send(ViewerMessage message) override;
  Result<void> send_file(const std::filesystem::path& path) override;
  std::vector<std::filesystem::path> files;  // offered, in order
  connection::Shared& shared() { return guarded_.shared; }
  std::vector<ViewerMessage> sent;

 private:
  connection::Guarded guarded_;
  Log& log_;
};

class FakeScreens final : public Screens {
 public:
  explicit FakeScreens(Log& log) : log_(log) {}
  Result<window::Texture> make(const std::string& name, int width, int height) override;
  Result<void> write(const window::Texture& texture, int y, int rows, ByteView rgba) override;
  void drop(const window::Texture& texture) override;
  std::map<std::uint32_t, window::Image> pictures;

 private:
  Log& log_;
  std::uint32_t next_ = 1;
};

// A viewer in a scratch data folder, with fake connections and screens and nothing of the
// desktop (clipboard, permissions, reduced motion).
struct AppFixture {
  qm::testing::ScratchFolder scratch;
  Log log;
  std::vector<FakeLink*> links;
  std::vector<std::string> put_texts;
  std::vector<std::string> put_files;
  std::optional<std::string> local_text;
  std::vector<std::pair<std::vector<std::string>, SocketAddress>> wakes;
  std::vector<Nearby> nearby;
  FakeScreens screens{log};

  std::filesystem::path folder() const { return scratch / "data" / "Quillmere"; }
  AppServices services();
  Result<std::unique_ptr<ViewerApp>> make(StartOptions options = {});
  // A saved computer with a credential of its own.
  static SavedMachine machine(std::string name);
  std::string read_machines() const;
};

}  // namespace qm::viewer::testing
