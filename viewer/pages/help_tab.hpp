#pragma once

#include <string>
#include <vector>

#include "viewer/draw/ui.hpp"

namespace qm::viewer {

class ViewerApp;

// The Help tab: the desk's shortcuts, a few facts, and the setup again.
void help_page(ViewerApp& app, draw::Ui& ui);

// One shortcut: the modifiers' key caps and the key's, then its description, which starts 220
// points from the row's start (right after the caps when they are wider).
void shortcut_row(draw::Ui& ui, const std::vector<std::string>& modifiers, const std::string& key,
                  const std::string& description);

}  // namespace qm::viewer
