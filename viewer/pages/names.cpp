/*
 * Passes names through the agent's own filter for hidden characters.
 */
#include "viewer/pages/names.hpp"

#include "agent/names.hpp"

namespace qm::viewer {

std::string visible_name(std::string_view name) {
  return agent::without_hidden(name);
}

}  // namespace qm::viewer
