/*
 * Reads the command line and either writes a check report and exits, or opens the window and runs
 * the viewer in it until the window's loop returns. Unless the demo option is set, the settings
 * folder is prepared first, and that step can end the program early with status 0. StartOptions is
 * moved from step to step and picks up the single-instance claim and the result of opening the
 * settings on its way. Failures travel as Result values until main or run turns them into a line
 * on stderr and status 1.
 */
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent/check/check.hpp"
#include "agent/store/startup.hpp"
#include "platform/window/window.hpp"
#include "viewer/app/app.hpp"
#include "viewer/look/fonts.hpp"
#include "viewer/look/style.hpp"
#include "viewer/shortcuts.hpp"
#include "viewer/startup/alert.hpp"
#include "viewer/startup/check.hpp"
#include "viewer/startup/login_item.hpp"
#include "viewer/startup/options.hpp"
#include "viewer/startup/signals.hpp"
#include "viewer/startup/single_instance.hpp"

namespace {

using namespace qm;
using namespace qm::viewer;

int fail_start(const Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.text().c_str());
  return 1;
}

window::Options window_options(const StartOptions& options) {
  window::Options out;
  out.title = "Quillmere";
  out.width = 1180;
  out.height = 760;
  if (options.size) {
    out.width = static_cast<int>(options.size->first);
    out.height = static_cast<int>(options.size->second);
  }
  out.min_width = 820;
  out.min_height = 560;
  out.background = options.background;
  out.clear = look::kClearColour;
  return out;
}

// The settings folder's steps: the single running copy, the former name's settings and login
// item, and the vault. Nullopt: the program ends with status 0 (another copy runs, or the
// alert was shown).
Result<std::optional<StartOptions>> prepare_folder(StartOptions options) {
  auto folders = store::settings_folders();
  if (!folders) return fail("no settings folder");
  // Claimed before the login item is migrated or the settings are opened, so a second copy leaves
  // without doing either.
  auto claimed = claim_single_instance(folders->folder);
  if (!claimed) {
    show_startup_alert(claimed.error().text());
    return std::optional<StartOptions>();
  }
  // The claim has two layers: a failed Result was handled above, while an empty optional inside a
  // good one means another copy holds the claim.
  if (!*claimed) return std::optional<StartOptions>();
  options.instance = std::move(**claimed);
  migrate_login_item();
  auto renewed = store::open_settings(*folders, std::cerr);
  if (!renewed) {
    show_startup_alert(renewed.error().text() +
                       ". Nothing was changed. Open Quillmere again and allow it.");
    return std::optional<StartOptions>();
  }
  options.keys_renewed = *renewed;
  return std::optional<StartOptions>(std::move(options));
}

int run(StartOptions options) {
  auto opened = window::Window::open(window_options(options));
  if (!opened) return fail_start(opened.error());
  std::unique_ptr<window::Window> window = std::move(*opened);
  // Declared after the window, so it is destroyed before the window whose handle it was given.
  QuitOnSignals signals(window->handle());

  look::Fonts fonts = look::install_fonts();
  std::unique_ptr<InstanceListener> listener;
  std::optional<LockFile> lock;
  if (options.instance) {
    auto spawned = InstanceListener::spawn(options.instance->listener, window->handle());
    if (!spawned) return fail_start(spawned.error());
    listener = std::move(*spawned);
    // The lock stays held until the process ends; the listener thread has its own socket.
    lock.emplace(std::move(options.instance->lock));
    // Both halves have been moved out by now, so the emptied claim is cleared before options goes
    // on to the application.
    options.instance.reset();
  }
  // This consumes options; anything run still needs from it has to be taken above this line.
  auto app = ViewerApp::create(std::move(options), window->handle());
  if (!app) return fail_start(app.error());
  (*app)->use_fonts(fonts);
  auto ran = window->run(**app);
  // The keyboard is let go before anything else ends.
  stop_key_tap();
  if (!ran) return fail_start(ran.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Skips the program name. With argc 0 the range is empty instead of starting past its own end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_command_line(args);
  if (!parsed) return fail_start(parsed.error());

  if (const auto* check = std::get_if<CheckRequest>(&*parsed)) {
    if (auto written = write_check_report(check->path, qm::check::run()); !written) {
      return fail_start(written.error());
    }
    return 0;
  }

  StartOptions options = std::get<StartOptions>(std::move(*parsed));
  if (!options.demo) {
    auto prepared = prepare_folder(std::move(options));
    if (!prepared) return fail_start(prepared.error());
    if (!*prepared) return 0;
    options = std::move(**prepared);
  }
  return run(std::move(options));
}
