/*
 * Answers each request with a line on standard error; only request_screen() goes on to test
 * anything, by calling screen().
 */
#include "platform/permissions/requests.hpp"

#include <cstdio>

#include "platform/permissions/permissions.hpp"

namespace qm::permissions {
namespace {

void say(const char* what) {
  std::fprintf(stderr, "permissions: %s: an X11 desktop has nothing to ask or open\n", what);
}

}  // namespace

bool request_screen() {
  say("screen recording");
  return screen();
}

void request_control() {
  say("input control");
}

void open_screen_settings() {
  say("screen recording settings");
}

void open_control_settings() {
  say("input control settings");
}

}  // namespace qm::permissions

namespace qm::permissions {

Requests desktop_requests() {
  // All four operations are set even though can_ask is false, so calling one just prints its line;
  // the lambda discards request_screen()'s answer.
  return Requests{false, [] { (void)request_screen(); }, request_control, open_screen_settings,
                  open_control_settings};
}

}  // namespace qm::permissions
