// The pairing dialog's openings that the scenes and the setup screen's join card use.
#include <vector>

#include "viewer/app/app.hpp"
#include "viewer/pages/pair_flow.hpp"

namespace qm::viewer {

void ViewerApp::open_scene_dialog(const std::string& scene) {
  if (scene == "pair") {
    pair_dialog.emplace(Nearby{"", "Office MacBook", "macos", SocketAddress::v4({127, 0, 0, 1}, 1)},
                        std::vector<Nearby>{});
    return;
  }
  pair_dialog.emplace(std::nullopt, std::vector<Nearby>{});
  if (scene == "elsewhere") pair_dialog->route = Route::AnotherNetwork;
}

void ViewerApp::open_join_dialog() { viewer::open_join_dialog(*this); }

}  // namespace qm::viewer
