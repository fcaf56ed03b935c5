#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::viewer {

inline constexpr std::string_view ALERT_TITLE = "Quillmere can't open";

// The start-up alert: the message on standard error, then a dialog from the first of the
// desktop's tools that runs (zenity, else xmessage), waited for until it is dismissed. The
// message is an argument of its own, never shell text; a missing tool is ignored.
void show_startup_alert(std::string_view message);

// The argument lists the alert tries, in order.
std::vector<std::vector<std::string>> alert_commands(std::string_view message);
// Runs the first command whose program can be started and waits for it; false when none could.
bool run_first(const std::vector<std::vector<std::string>>& commands);

}  // namespace qm::viewer
