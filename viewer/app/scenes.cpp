/*
 * Puts the window into a named scene by setting the same state a user would reach by hand: a
 * dialog, a setup page, a tab or a focused computer. The people scenes go further and pair made-up
 * visitors with this computer's own agent, so check_scene has to pass before apply_scene runs.
 */
#include "viewer/app/scenes.hpp"

#include <array>
#include <string_view>

#include "viewer/app/app.hpp"
#include "viewer/pages/pair_demo.hpp"

namespace qm::viewer {
namespace {

// A name added here also needs a branch in apply_scene, or it falls into the last one, which turns
// sharing on.
constexpr std::array<std::string_view, 17> kScenes{
    "pair",    "join",        "elsewhere", "find",   "welcome", "setup-share",
    "help",    "account",     "focus",     "strain", "split",   "sharing",
    "outside", "permissions", "people",    "guest",  "newcomer"};

bool is_people_scene(std::string_view scene) {
  return scene == "people" || scene == "guest" || scene == "newcomer";
}

SocketAddress loopback(std::uint16_t port) {
  return SocketAddress::v4({127, 0, 0, 1}, port);
}

}  // namespace

bool is_scene(const std::string& name) {
  for (std::string_view scene : kScenes) {
    if (name == scene) return true;
  }
  return false;
}

Result<void> check_scene(const std::optional<std::string>& scene, bool demo) {
  if (!scene || demo || !is_people_scene(*scene)) return {};
  return fail("--show " + *scene +
              " works only with --demo: it pairs made-up people with this computer's sharing, "
              "and nobody could let them in");
}

// An unknown name succeeds and changes nothing. A failure from the agent is returned with the
// earlier changes left in place.
Result<void> ViewerApp::apply_scene(const std::string& scene) {
  if (!is_scene(scene)) return {};
  if (scene == "pair" || scene == "join" || scene == "elsewhere") {
    open_scene_dialog(scene);
  } else if (scene == "find") {
    setup = Setup::Find;
  } else if (scene == "welcome") {
    setup = Setup::Welcome;
  } else if (scene == "setup-share") {
    set_sharing(true);
    setup = Setup::Share;
  } else if (scene == "help") {
    tab = Tab::Help;
  } else if (scene == "account") {
    tab = Tab::Account;
  } else if (scene == "focus" || scene == "strain" || scene == "split") {
    // "strain" shows the same as "focus": its memory warning comes from the demo computer.
    focus_machine(0);
    if (scene == "split") show_side_by_side(1);
  } else {
    // sharing, outside, permissions and the people scenes: sharing on, the Share tab.
    set_sharing(true);
    tab = Tab::Share;
    if (scene == "permissions") asked_screen = true;
    // The agent may be absent even after sharing was turned on, so it is tested before each use.
    if (scene == "outside" && agent) QM_TRY(agent->set_outside_allowed(true));
    if (is_people_scene(scene) && agent) QM_TRY(meet_demo_people(scene));
  }
  return {};
}

Result<void> ViewerApp::meet_demo_people(const std::string& scene) {
  // Never reached outside demo mode (check_scene refused it), where a pairing would wait
  // for an owner who cannot answer yet.
  QM_ASSERT(demo.has_value());
  QM_TRY(agent->set_outside_allowed(false));
  const SocketAddress at = loopback(agent->port());
  for (const char* person : {"Lio's iPhone", "MacBook Air"}) {
    // The code is read afresh for each person rather than kept from the first pairing.
    QM_TRY(demo_pair(at, agent->code(), person));
  }
  // The invitation is made first because the guest below joins with it.
  QM_TRY(agent->invite());
  if (scene == "guest") start_demo_guest(at, agent->invitation().value_or(""));
  if (scene == "newcomer") {
    // Set only after the two people above have paired, so it applies to the newcomer alone.
    agent->set_open_door(false);
    start_demo_newcomer(at, agent->code());
  }
  return {};
}

}  // namespace qm::viewer
