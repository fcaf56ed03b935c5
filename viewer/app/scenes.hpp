// The scenes of --show and the made-up visitors of the people scenes.
#pragma once

#include <optional>
#include <string>

#include "protocol/result.hpp"

namespace qm::viewer {

// Every scene name --show knows; any other name (another letter case too) does nothing.
bool is_scene(const std::string& name);

// The people, guest and newcomer scenes pair made-up viewers with this computer's own
// sharing; outside demo mode nobody could let them in (the window has not drawn yet), so
// they are refused before anything is changed.
Result<void> check_scene(const std::optional<std::string>& scene, bool demo);

}  // namespace qm::viewer
