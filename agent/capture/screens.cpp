#include "agent/capture/screens.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/screen/monitors.hpp"

namespace qm::capture {
namespace {

// Friendly names are looked up once per display and kept for the life of the process. The
// lock is held for the whole listing, so concurrent sessions list one at a time.
std::mutex names_mutex;
std::map<std::uint32_t, std::string> names;

}  // namespace

Result<std::vector<Screen>> displays() {
  std::lock_guard lock(names_mutex);
  QM_TRY_ASSIGN(auto monitors, screen::list_monitors().context("listing displays"));
  std::vector<std::pair<Screen, bool>> listed;
  for (const screen::Monitor& m : monitors) {
    auto cached = names.find(m.id);
    if (cached == names.end()) {
      auto name = screen::monitor_name(m.id);
      cached = names.emplace(m.id, name ? *name : std::string("Display")).first;
    }
    listed.emplace_back(Screen{cached->second, m.x, m.y, m.width, m.height, m.id}, m.primary);
  }
  return order_screens(std::move(listed));
}

std::vector<Screen> order_screens(std::vector<std::pair<Screen, bool>> listed) {
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return std::tuple(!a.second, a.first.x, a.first.y) <
           std::tuple(!b.second, b.first.x, b.first.y);
  });
  std::vector<Screen> out;
  for (auto& entry : listed) out.push_back(std::move(entry.first));
  return out;
}

std::vector<Screen> demo_displays() {
  return {Screen{"Built-in display", 0, 0, 1440, 900, 1},
          Screen{"Desk monitor", 1440, 0, 1440, 900, 2}};
}

}  // namespace qm::capture
