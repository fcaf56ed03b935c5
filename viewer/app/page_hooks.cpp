// Stand-ins for the window's pieces that the pairing dialog, the computers page and the Share
// tab provide: until they are drawn here, each draws or opens nothing.
#include "viewer/app/app.hpp"
#include "viewer/pages/computers_page.hpp"
#include "viewer/pages/share_tab.hpp"

namespace qm::viewer {

void ViewerApp::open_scene_dialog(const std::string&) {}

void ViewerApp::open_join_dialog() {}

void computers_page(ViewerApp&, draw::Ui&, const draw::Rect&, float) {}

void share_panel(ViewerApp&, draw::Ui&, const draw::Rect&, float) {}

}  // namespace qm::viewer
