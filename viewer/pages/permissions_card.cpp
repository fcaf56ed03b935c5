#include "viewer/pages/permissions_card.hpp"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "viewer/app/app.hpp"
#include "viewer/draw/rows.hpp"
#include "viewer/draw/section.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/draw/widgets.hpp"

namespace qm::viewer {
namespace {

// A prompt or a settings pane comes up on a thread of its own that nobody waits for: the
// effect shows through the next reading of the permission.
void run_aside(const std::function<void()>& operation) {
  if (!operation) return;
  try {
    std::thread(operation).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

std::string format(const char* pattern, const char* setting) {
  std::string text = pattern;
  text.replace(text.find("{}"), 2, setting);
  return text;
}

struct Missing {
  const char* title;
  const char* setting;  // the name of the setting that grants it
  const char* why;      // what is missing, where nothing can be asked
  bool& asked;
  const std::function<void()>& request;
  const std::function<void()>& open_settings;
};

// One permission not held.
void permission_buttons(draw::Ui& ui, bool can_ask, const Missing& p) {
  draw::bold_text(ui, p.title);
  if (!can_ask) {
    draw::muted_text(ui, p.why);
    return;
  }
  if (!p.asked) {
    draw::muted_text(ui, format("macOS asks you to allow {}.", p.setting));
    if (draw::action_button("Allow").add(ui)) {
      p.asked = true;
      run_aside(p.request);
    }
    return;
  }
  draw::muted_text(ui, format("Switch on Quillmere under {}. Not in the list? Press + there and "
                              "choose it from Applications.",
                              p.setting));
  if (draw::plain_button("Open settings").add(ui)) run_aside(p.open_settings);
}

}  // namespace

void permissions_card(ViewerApp& app, draw::Ui& ui) {
  const permissions::Requests& requests = app.services().permission_requests;
  ImGui::PushID("permissions");
  draw::title_text(ui, kPermissionsTitle, 21);
  ImGui::Dummy(ImVec2(0, 2));
  if (app.screen_granted) {
    draw::check_row(ui, "Others can see this screen");
  } else {
    permission_buttons(ui, requests.can_ask,
                       {"See this screen", "Screen Recording", kNoScreen, app.asked_screen,
                        requests.request_screen, requests.open_screen_settings});
  }
  if (!app.agent || app.agent->control_allowed()) {
    draw::separator_line(ui);
    if (app.accessibility_granted) {
      draw::check_row(ui, "Others can control it");
    } else {
      permission_buttons(
          ui, requests.can_ask,
          {"Use its keyboard and mouse", "Accessibility", kNoControl, app.asked_control,
           requests.request_control, requests.open_control_settings});
    }
  }
  if (!app.screen_granted && app.asked_screen) {
    draw::separator_line(ui);
    draw::muted_text(ui, "Screen Recording starts working once Quillmere reopens.");
    if (draw::action_button("Reopen Quillmere").add(ui)) reopen(app, ui.frame.handle);
  }
  ImGui::PopID();
}

void reopen(ViewerApp& app, const window::Handle& window) {
  if (Result<void> started = app.services().relaunch(); !started) {
    app.notice = "Couldn't reopen. Quit Quillmere and open it again. " + started.error().text();
    return;
  }
  // Quitting, so that the close ends the program even while this computer is shared.
  app.quitting = true;
  window.send(window::Command::close());
}

}  // namespace qm::viewer
